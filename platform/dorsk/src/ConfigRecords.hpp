// Internal: how configuration nodes are kept in the store, for the parts of the library that
// store a node together with something else.
#ifndef DORSK_SRC_CONFIGRECORDS_HPP
#define DORSK_SRC_CONFIGRECORDS_HPP

#include <memory>
#include <string>

#include <network/uri.hpp>

#include <dorsk/DorskConfigClient.hpp>

#include "Store.hpp"

namespace vexa::config::records
{

/// The store key of a configuration URI: storage + path. \throws DorskConfigServiceException
/// for a URI that is not a well-formed configuration URI.
std::string ConfigKey(const network::uri& uri);
/// The stored form of a configuration node.
vexa::dorsk::VersionedRecord NodeRecord(const DorskNodeContainer& node);
/// The stored form of a metadata instance, under its own class. \throws
/// DorskConfigServiceException for an object that the metadata factory cannot make again.
vexa::dorsk::VersionedRecord MetadataRecord(const DorskDataPointMetadataBase& metadata);

/// DorskConfigClient::RetrieveConfig and RetrieveMetadata on \p store (empty: the process's).
std::shared_ptr<DorskNodeContainer> RetrieveConfig(const std::shared_ptr<vexa::dorsk::Store>& store,
                                                   const network::uri& uri, int version);
std::shared_ptr<DorskDataPointMetadataBase> RetrieveMetadata(const std::shared_ptr<vexa::dorsk::Store>& store,
                                                             const std::string& storage,
                                                             const std::string& name, int version);

} // namespace vexa::config::records

#endif // DORSK_SRC_CONFIGRECORDS_HPP
