// A stand-in for the pointing-kernel simulator in the simulator's tests: serves
// "vexapksim/Commands" on kavu.rr://127.0.0.1:PORT/ and answers each SetTargetRaDec as MODE says.
// Prints "READY" once it serves, "PRESET <command> <ra> <dec> <object name>" for every preset
// it receives, before answering, and "ALT <rad>" or "AZ <rad>" for every single-axis target; ends
// when its standard input closes.
// Usage: skopasim_standin_kernel PORT MODE
//   accept  "Preset received."
//   reject  "Request rejected in state Off"
//   fail    braskinsif::GeneralException "target below the horizon", code 3
//   silent  never answers
#include <fenno/nimbe/replier.hpp>

#include <boost/thread/future.hpp>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vexapkif.hpp"

namespace
{

class StandInKernel : public vexapkif::AsyncPointingKernelCommands
{
public:
    explicit StandInKernel(std::string mode) : m_mode(std::move(mode)) {}

    vexa::nimbe::future<std::string> SetTargetAltPos(double altRad) override
    {
        std::cout << "ALT " << altRad << std::endl;
        return boost::make_ready_future(std::string("ALT received."));
    }
    vexa::nimbe::future<std::string> SetTargetAzPos(double azRad) override
    {
        std::cout << "AZ " << azRad << std::endl;
        return boost::make_ready_future(std::string("AZ received."));
    }
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) override
    {
        const auto data = presetArgs->getPreset_data();
        std::cout << "PRESET " << presetArgs->getCommand() << ' ' << data->getRa() << ' '
                  << data->getDec() << ' ' << data->getObject_name() << std::endl;
        if (m_mode == "reject") {
            return boost::make_ready_future(std::string("Request rejected in state Off"));
        }
        if (m_mode == "fail") {
            return boost::make_exceptional_future<std::string>(
                braskinsif::GeneralException("target below the horizon", 3));
        }
        if (m_mode == "silent") {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unanswered.emplace_back();
            return m_unanswered.back().get_future();
        }
        return boost::make_ready_future(std::string("Preset received."));
    }

private:
    const std::string m_mode;
    std::mutex m_mutex;
    std::vector<boost::promise<std::string>> m_unanswered;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: skopasim_standin_kernel PORT accept|reject|fail|silent\n";
        return 2;
    }
    try {
        fenno::dorsk::LoadMiddlewares({"kavu"});
        fenno::dorsk::Replier replier(
            network::uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"));
        replier.RegisterService<vexapkif::AsyncPointingKernelCommands>(
            "vexapksim/Commands", std::make_shared<StandInKernel>(argv[2]));
        std::cout << "READY" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "skopasim_standin_kernel: " << e.what() << std::endl;
        return 1;
    }
}
