// The server's standard-command events: the skeleton's eleven and the three configuration
// events, which only the server's family has.
#ifndef SKOPA_SKOPANIMBE_STDCMDS_HPP
#define SKOPA_SKOPANIMBE_STDCMDS_HPP

#include <string>

#include "skeleton/stdCmds.hpp"

namespace StdCmds
{

// Nothing in the server posts these three; a state chart may still name them.
FENNO_REQUEST_EVENT(StdCmds, GetConfig, std::string)
FENNO_REQUEST_EVENT(StdCmds, LoadConfig, std::string)
FENNO_REQUEST_EVENT(StdCmds, SetConfig, std::string)

} // namespace StdCmds

#endif // SKOPA_SKOPANIMBE_STDCMDS_HPP
