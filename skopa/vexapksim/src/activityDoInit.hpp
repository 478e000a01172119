// The initialisation activity of the pointing-kernel simulator.
#ifndef SKOPA_VEXAPKSIM_ACTIVITYDOINIT_HPP
#define SKOPA_VEXAPKSIM_ACTIVITYDOINIT_HPP

#include <fenno/smAdapter.hpp>
#include <fenno/threadActivity.hpp>

#include <log4cplus/logger.h>

#include <string>

namespace quorin::vexapk
{

class DataContext;

/// Tells the state chart that initialisation is complete: each run posts one
/// "PkCommands.InitCompleted" and ends. Logs on "vexapksim.ActivityDoInit".
class ActivityDoInit : public fenno::ThreadActivity
{
public:
    ActivityDoInit(const std::string& id, fenno::SMAdapter& sm, DataContext& data);
    ~ActivityDoInit() override;

    /// Activity thread.
    void Run() override;

private:
    const log4cplus::Logger logger;
    fenno::SMAdapter& sm;
    [[maybe_unused]] DataContext& data_context;
};

/// The logger of an activity: the program logger's name followed by ".<suffix>".
log4cplus::Logger ActivityLogger(const char* suffix);

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIVITYDOINIT_HPP
