// The program logger for the test programs of the online-database side.
// TRANSITIONAL (server-tirel): replaced by the skeleton's logger once it is in the tree.
#include "tirelSupport.hpp"

#include <dorsk/DorskLogManager.hpp>

namespace quorin::skopa
{

log4cplus::Logger& GetLogger()
{
    static log4cplus::Logger logger = vexa::log::DorskLogManager::GetLogger("skopanimbe");
    return logger;
}

} // namespace quorin::skopa
