#include "actionsCommands.hpp"

#include <log4cplus/loggingmacros.h>

#include "commands.hpp"
#include "dataContext.hpp"
#include "nimbe/util/LogText.hpp"
#include "presetDataHelper.hpp"
#include "skeleton/answer.hpp"
#include "skeleton/servingGuard.hpp"
#include "skeleton/stopAsked.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

void ActionsCommands::Preset(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    const auto* request = skopa::RequestOf<SkopaSimCommands::Preset>(c, "Preset");
    if (request == nullptr) {
        return;
    }
    // Once a stop is asked for, the presets still waiting behind a forward are not forwarded:
    // each would hold the loop, and with it the stop, for up to a forward's bound. They fail as
    // the commands the program drops at its end do.
    if (skopa::IsStopAsked()) {
        LOG4CPLUS_INFO(GetLogger(), "Preset not forwarded: " << skopa::StoppingText());
        request->SetException(fenno::dorsk::RequestAbandoned(skopa::StoppingText()));
        return;
    }
    const auto& args = request->GetRequestPayload();
    PresetDataHelper(args).PrintPresetArgs();
    try {
        m_data.SetPresetArgs(args);
    } catch (const braskinsif::GeneralException& e) {
        LOG4CPLUS_ERROR(GetLogger(), vexa::nimbe::util::logText(e.getDesc()));
        request->SetException(e);
        return;
    }
    request->SetReplyValue("OK");
}

} // namespace quorin::skopasim
