// Configuration documents over yaml-cpp.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include <dorsk/DorskConfigDocument.hpp>

namespace vexa::configng {

// Resets the source and gives the node a data type and property object of its own, newly allocated
// rather than shared with another node.
void DorskConfigInstanceNodeBase::InitData()
{
    m_source = DorskConfigInstanceNodeSource();
    m_metadata.m_data_type = std::make_shared<DorskConfigDataType>();
    m_metadata.m_properties = std::make_shared<DorskConfigPropertyNodeBase>();
}

namespace {

// Converts depth first: children are complete before they are added to their parent. Each node
// records the source and its position in it.
DorskConfigInstanceNode Convert(const YAML::Node& yaml, const std::string& name, const std::string& source)
{
    DorskConfigInstanceNode node;
    switch (yaml.Type()) {
    case YAML::NodeType::Map:
        node = DorskConfigInstanceNode::MakeMap(name);
        for (const auto& member : yaml) {
            // A key that is itself a map or list makes this throw a YAML exception, which
            // LoadStream turns into a DorskConfigError.
            const std::string key = member.first.as<std::string>();
            if (node.Has(key)) {
                throw DorskConfigError("Duplicate member " + key + " in node " + name + " of " + source);
            }
            node.Set(key, Convert(member.second, key, source));
        }
        break;
    case YAML::NodeType::Sequence: {
        node = DorskConfigInstanceNode::MakeSequence(name);
        std::size_t i = 0;
        for (const auto& element : yaml) {
            // Elements have no key, so they are named by position: those of "hosts" become
            // "hosts[0]" and "hosts[1]", and a list inside the first has "hosts[0][0]".
            node.PushBack(Convert(element, name + "[" + std::to_string(i++) + "]", source));
        }
        break;
    }
    case YAML::NodeType::Scalar:
        // The text is kept as written, without a guess at its type: 8080 is stored as "8080".
        node = DorskConfigInstanceNode::MakeScalar(name, yaml.Scalar());
        break;
    case YAML::NodeType::Null:
        // A key without a value thus reads the same as one set to an empty string.
        node = DorskConfigInstanceNode::MakeScalar(name, "");
        break;
    default:
        break;
    }
    DorskConfigItemOrigin origin;
    origin.source = source;
    // yaml-cpp counts lines and columns from 0, people from 1.
    origin.line = yaml.Mark().line + 1;
    origin.column = yaml.Mark().column + 1;
    node.SetOrigin(origin);
    node.m_source.document = source;
    return node;
}

} // namespace

std::unique_ptr<DorskConfigDocument> DorskConfigClient::LoadStream(std::istream& in, const std::string& name)
{
    YAML::Node yaml;
    try {
        yaml = YAML::Load(in);
    } catch (const YAML::Exception& e) {
        throw DorskConfigError("Invalid configuration document " + name + ": " + e.what());
    }
    // An empty document parses as null; it is accepted as a map without members.
    if (yaml.IsNull()) {
        yaml = YAML::Node(YAML::NodeType::Map);
    }
    if (!yaml.IsMap()) {
        throw DorskConfigError("Configuration document " + name + " is not a map at its top level");
    }
    // Conversion can raise YAML exceptions too, so it needs its own handler after the parse.
    try {
        return std::make_unique<DorskConfigDocument>(Convert(yaml, "", name));
    } catch (const YAML::Exception& e) {
        throw DorskConfigError("Invalid configuration document " + name + ": " + e.what());
    }
}

// Tries the name as given, then, if it is relative, each DORSK_CONFIG_PATH folder from left to
// right. With "/a::/b" and x.yaml that means x.yaml, /a/x.yaml and /b/x.yaml.
std::unique_ptr<DorskConfigDocument> DorskConfigClient::Load(const std::string& fileName)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates{fs::path(fileName)};
    if (fs::path(fileName).is_relative()) {
        if (const char* search = std::getenv("DORSK_CONFIG_PATH")) {
            std::stringstream folders(search);
            std::string folder;
            while (std::getline(folders, folder, ':')) {
                if (!folder.empty()) {
                    candidates.push_back(fs::path(folder) / fileName);
                }
            }
        }
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as no match instead of
        // throwing.
        if (!fs::is_regular_file(candidate, ec)) {
            continue;
        }
        std::ifstream in(candidate);
        // The first existing file decides: if it cannot be opened, the search stops rather than
        // quietly using a later one.
        if (!in) {
            throw DorskConfigError("Cannot read configuration file " + candidate.string());
        }
        return LoadStream(in, candidate.string());
    }
    throw DorskConfigError("Configuration file " + fileName + " not found");
}

} // namespace vexa::configng
