// This simulator's standard-command family: the skeleton's eleven events; the server's three
// configuration events do not exist here.
#include "skeleton/stdCmds.hpp"

namespace StdCmds
{

std::vector<fenno::EventInfo> listEvents()
{
    return listSkeletonEvents();
}

} // namespace StdCmds
