#include "dataContext.hpp"

#include <fenno/exception.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <vector>

#include "network/uri.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/Qos.hpp"
#include "tirelInterface.hpp"

namespace quorin::skopasim
{

DataContext::DataContext(Config& config, TirelInterface& tirel) : DataContextBase(config, tirel)
{
    SKOPA_TRACE_ENTRY();
    UpdateDb();
}

DataContext::~DataContext()
{
    SKOPA_TRACE_ENTRY();
    m_astrel_client.reset();
    m_preset_args.reset();
}

vexapkif::PointingKernelCommandsSync& DataContext::Client()
{
    SKOPA_TRACE_ENTRY();
    if (!m_astrel_client) {
        const network::uri uri(VEXAPKSIM_COMMANDS_URI);
        // A finite reply time: without it a pointing kernel that takes the call and never
        // answers would hold the main thread, and with it Exit and Ctrl-C, for ever.
        auto qos = vexa::nimbe::rr::qos::QoS::DEFAULT;
        qos.push_back(std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(FORWARD_REPLY_TIME));
        const vexa::nimbe::Nimbe::Properties properties;
        m_astrel_client =
            vexa::nimbe::DorskFactory::getInstance()
                .getNimbe(uri)
                ->getClient<vexapkif::PointingKernelCommandsSync>(uri, qos, properties);
    }
    return *m_astrel_client;
}

bool DataContext::WaitForConnection(vexapkif::PointingKernelCommandsSync& client)
{
    SKOPA_TRACE_ENTRY();
    auto registration = client.registerConnectionListener([](bool connected) {
        LOG4CPLUS_DEBUG(GetLogger(), "Connected with vexapksim/Commands: " << connected);
    });
    LOG4CPLUS_DEBUG(GetLogger(), "Will connect client for vexapksim/Commands...");
    // A connection that an earlier preset waited for in vain may have come and gone since: a
    // ready future says only that it came once, so the client is asked anew.
    if (m_connecting && m_connecting->is_ready()) {
        m_connecting.reset();
    }
    if (!m_connecting) {
        m_connecting = client.asyncConnect();
    }
    const bool connected =
        m_connecting->wait_for(boost::chrono::seconds(CONNECTION_WAIT.count())) ==
        boost::future_status::ready;
    if (connected) {
        m_connecting.reset();
    }
    // Only the changes during this wait are logged.
    registration.unregister();
    return connected;
}

void DataContext::SetPresetArgs(const std::shared_ptr<braskinsif::PresetArgsStruct>& args)
{
    SKOPA_TRACE_ENTRY();
    vexapkif::PointingKernelCommandsSync* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_preset_args = args;
        try {
            client = &Client();
        } catch (const std::exception& e) {
            throw braskinsif::GeneralException(
                std::string("Preset not forwarded: no client of vexapksim/Commands: ") + e.what(),
                0);
        }
        if (!WaitForConnection(*client)) {
            throw braskinsif::GeneralException(
                "Preset not forwarded: no connection to vexapksim/Commands within " +
                    std::to_string(CONNECTION_WAIT.count()) + " s",
                0);
        }
    }
    std::string reply;
    try {
        reply = client->SetTargetRaDec(args);
    } catch (const braskinsif::GeneralException& e) {
        throw braskinsif::GeneralException("Preset refused by vexapksim: " + e.getDesc(),
                                           e.getCode());
    } catch (const std::exception& e) {
        throw braskinsif::GeneralException(
            std::string("Preset forward to vexapksim/Commands failed: ") + e.what(), 0);
    }
    LOG4CPLUS_DEBUG(GetLogger(), "Sent preset_args to vexapksim.");
    if (reply != PRESET_ACCEPTED) {
        throw braskinsif::GeneralException("Preset refused by vexapksim: " + reply, 0);
    }
}

} // namespace quorin::skopasim
