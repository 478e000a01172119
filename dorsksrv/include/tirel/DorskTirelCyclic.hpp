// The check that a formula never leads back to the point being created.
#ifndef DORSKSRV_TIREL_DORSKTIRELCYCLIC_HPP
#define DORSKSRV_TIREL_DORSKTIRELCYCLIC_HPP

#include <set>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>
#include <tirel/DorskTirelGlobal.hpp>

namespace vexa::tirel {

// One level of the walk. The paths whose formulas were followed already are skipped, so that a
// stored cycle that avoids the checked point ends the walk instead of recursing forever.
template <class U>
void DorskTirelUtil::DetectCyclicDependencies(const std::string& formula,
                                              const network::uri& tirel_uri,
                                              log4cplus::Logger& logger, int configuration_version,
                                              std::set<std::string>& visited)
{
    // Each level compares the formula's direct dependencies with the checked point, then loads
    // each dependency's own formula and repeats. If A is being created from B and B's formula
    // names A, the first level finds no match, follows B, and the second level throws.
    LOG4CPLUS_TRACE(logger, "Finding formula dependencies for data point uri: " << tirel_uri.string());
    const std::vector<std::string> dependencies = DorskTirelUtil::FindDependencies(formula);
    LOG4CPLUS_TRACE(logger, "Transforming variables from formula to tirel uris for data point uri: "
                                << tirel_uri.string());
    std::vector<network::uri> datapoints;
    datapoints.reserve(dependencies.size());
    for (const auto& dependency : dependencies) {
        datapoints.push_back(DorskTirelUtil::MakeTirelUriFromPath(dependency));
    }
    // All direct dependencies are compared before any is looked up. During creation the checked
    // point has no configuration record yet, so looking it up first would report an undefined
    // point instead of a cycle.
    for (const auto& dependency : datapoints) {
        // Only the paths are compared, so two URIs that differ in another part still count as the
        // same point.
        if (dependency.path() == tirel_uri.path()) {
            LOG4CPLUS_ERROR(logger, "Data point: " << tirel_uri.string()
                                                   << " contains cyclic dependencies in formula ");
            DORSK_THROW(DorskTirelCyclicDependencyException, tirel_uri.string());
        }
    }
    for (const auto& dependency : datapoints) {
        // The path is marked before its formula is followed, and the set is shared by all levels.
        // With B naming C and C naming B, the second visit to B stops here. Skipping loses no
        // cycle, because the first visit already compares that formula with the checked point.
        if (!visited.insert(std::string(dependency.path())).second) {
            continue;
        }
        network::uri config_node_uri(
            DorskTirelGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() +
            std::string(dependency.path()));
        LOG4CPLUS_TRACE(logger, "Retrieving configuration data  " << config_node_uri.string()
                                                                  << " for data point uri: "
                                                                  << dependency.string());
        std::shared_ptr<vexa::config::DorskDataPointMetadataBase> meta_data;
        try {
            auto node = std::dynamic_pointer_cast<vexa::config::classes::DorskTirelDataPointInfo>(
                vexa::config::DorskConfigClient::RetrieveConfig(config_node_uri, configuration_version));
            if (!node) {
                // A node of another class names no metadata: nothing to follow.
                continue;
            }
            const std::string name = node->get_metaDataInstanceName();
            LOG4CPLUS_TRACE(logger, "Retrieving metadata " << name << " for data point uri: "
                                                           << dependency.string());
            // Uses the same configuration version as the node above, so that the instance name and
            // the metadata are looked up in one version.
            meta_data = vexa::config::DorskConfigClient::RetrieveMetadata(
                DorskTirelGlobal::GetGlobalFactory().GetTargetConfigStorageInternal(), name,
                configuration_version);
        } catch (const vexa::config::DorskPathNotFound&) {
            LOG4CPLUS_TRACE(logger, "Data point uri:" << config_node_uri.string()
                                                      << " does not have configuration.");
            // Whichever lookup above finds nothing, the walk ends with the node's URI in the
            // exception. A formula that names an unconfigured point therefore stops the creation,
            // even when there is no cycle.
            DORSK_THROW(DorskTirelDpUndefinedException, config_node_uri.string());
        } catch (const vexa::config::DorskConfigException& e) {
            std::string message = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_ERROR(logger, message);
            DORSK_THROW(DorskTirelException, message);
        }
        if (!meta_data) {
            continue;
        }
        // Formulas are followed whatever the referenced point's value type: a cycle through a
        // point of another type is still a cycle.
        try {
            // A formula that is absent arrives as DorskPathNotFound and is handled below as the
            // end of this branch; an empty one ends it at the next test.
            const std::string dependent_formula =
                meta_data->getAdditionalData()->getValueInternal("formula", std::string());
            if (!dependent_formula.empty()) {
                // The checked point is passed on unchanged, not replaced by the dependency, since
                // every level looks for a way back to the point being created. U plays no part in
                // the walk and is only handed on.
                DetectCyclicDependencies<U>(dependent_formula, tirel_uri, logger,
                                            configuration_version, visited);
            }
        } catch (const vexa::config::DorskPathNotFound&) {
            LOG4CPLUS_TRACE(logger, "Data point uri:" << dependency.string()
                                                      << " does not have formula. Skipping checking cyclic dependency.");
        } catch (const vexa::config::DorskConfigException& e) {
            // A formula that could not be read might hide a cycle, so this failure ends the check
            // instead of counting as "no formula".
            std::string message = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_ERROR(logger, message);
            DORSK_THROW(DorskTirelException, message);
        }
    }
}

template <class U>
void DorskTirelUtil::DetectCyclicDependencies(const std::string& formula,
                                              const network::uri& tirel_uri,
                                              log4cplus::Logger& logger, int configuration_version)
{
    // Each check starts with an empty set, so paths followed for one point are never skipped for
    // another. The checked point need not be put in it: meeting its path throws before the set is
    // consulted.
    std::set<std::string> visited;
    DetectCyclicDependencies<U>(formula, tirel_uri, logger, configuration_version, visited);
}

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIRELCYCLIC_HPP
