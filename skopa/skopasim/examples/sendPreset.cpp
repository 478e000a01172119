// skopasim_send_preset: what an instrument does on the simulators' main road. It sends one
// Preset to the telescope-interface simulator skopasim, which prints it and forwards it to the
// pointing-kernel simulator vexapksim, and then follows the target and current positions that
// vexapksim publishes until its axes are on the target.
//   skopasim_send_preset [--uri URI] [--wait S] RA DEC [NAME]
// RA and DEC are radians (ICRS, J2000). Exit code 0 once the axes are on the target, 1 on a
// failure or when they are not there within S seconds.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "Braskinsif.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/Subscriber.hpp"

namespace
{

const char* const kUsage =
    "usage: skopasim_send_preset [--uri URI] [--wait S] RA DEC [NAME]\n"
    "  RA, DEC   the target's right ascension and declination in radians (ICRS, J2000)\n"
    "  NAME      the target's name (default \"example\")\n"
    "  --uri URI the simulator's instrument service\n"
    "            (default kavu.rr://127.0.0.1:12081/skopasim/Commands)\n"
    "  --wait S  follow the positions at most S seconds (default 60)\n"
    "Sends the preset, prints its answer, then the published target and current positions\n"
    "(radians, azimuth from south through east) about once a second until the axes are on the\n"
    "target: exit code 0; 1 on a failure or when they are not there in time.\n";

using Clock = std::chrono::steady_clock;
using Topic = braskinsif::AltAzTopic;

struct Options
{
    std::string uri = "kavu.rr://127.0.0.1:12081/skopasim/Commands";
    double waitSeconds = 60;
    bool help = false;
    double ra = 0;
    double dec = 0;
    std::string name = "example";
};

double parseNumber(const std::string& text, const char* what)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw std::invalid_argument(std::string("invalid ") + what + " '" + text + "'");
    }
    return value;
}

bool isNumber(const std::string& text)
{
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

Options parse(int argc, char** argv)
{
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return options;
        }
        if ((arg == "--uri" || arg == "--wait") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--uri") {
                options.uri = value;
            } else {
                options.waitSeconds = parseNumber(value, "wait");
                if (!(options.waitSeconds > 0 && options.waitSeconds <= 86400)) {
                    throw std::invalid_argument("invalid wait '" + value +
                                                "' (seconds, above 0, at most 86400)");
                }
            }
        } else if (arg.size() > 1 && arg[0] == '-' && !isNumber(arg)) {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        throw std::invalid_argument("RA and DEC are needed, and at most a NAME after them");
    }
    options.ra = parseNumber(positional[0], "RA");
    options.dec = parseNumber(positional[1], "DEC");
    if (positional.size() == 3) {
        options.name = positional[2];
    }
    return options;
}

// A topic's address as published ("kavu.ps://*:PORT/NAME") with \p host in place of "*".
std::string onHost(const std::string& address, const std::string& host)
{
    const auto star = address.find('*');
    return address.substr(0, star) + host + address.substr(star + 1);
}

struct Sample
{
    double alt;
    double az;
    double stamp; // source time stamp, seconds since the epoch
};

// The newest sample of a subscriber's topic, waiting at most \p timeout for one.
std::optional<Sample> newest(vexa::nimbe::ps::Subscriber<Topic>& subscriber,
                             std::chrono::milliseconds timeout)
{
    std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<Topic>>> events;
    subscriber.readDataEvents(vexa::nimbe::ps::DataEventFilter<Topic>(), events, 1000, timeout);
    if (events.empty()) {
        return std::nullopt;
    }
    const auto& last = events.back();
    return Sample{last->getData()->getAlt(), last->getData()->getAz(), last->getSourceTimestamp()};
}

// The difference of two angles, in (-pi, pi].
double angleBetween(double a, double b)
{
    double d = std::remainder(a - b, 2 * M_PI);
    return d == -M_PI ? M_PI : d;
}

double degrees(double radians)
{
    return radians * 180 / M_PI;
}

void print(const char* what, const Sample& s)
{
    std::printf("  %-7s alt %8.5f az %8.5f", what, s.alt, s.az);
}

int run(const Options& options)
{
    const vexa::nimbe::Uri uri(options.uri);
    auto& factory = vexa::nimbe::loadNimbeForUri(std::string(uri.scheme()));
    auto nimbe = factory.getNimbe(uri);

    // The subscribers first, so that the positions of the new target are not missed. skopasim
    // forwards presets to the vexapksim of its own host, which publishes there.
    const std::string host(uri.host());
    auto target = nimbe->getSubscriber<Topic>(vexa::nimbe::Uri(
        onHost(braskinsif::SkopaBraskTargetObservedAltazPubSub::addressUri, host)));
    auto current = nimbe->getSubscriber<Topic>(vexa::nimbe::Uri(
        onHost(braskinsif::SkopaBraskCurrentObservedAltazPubSub::addressUri, host)));

    // skopasim answers a preset once vexapksim took it, within about 15 s.
    auto commands = nimbe->getClient<braskinsif::CommandsSync>(
        uri, {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(std::chrono::seconds(20))});
    if (commands->asyncConnect().wait_for(boost::chrono::seconds(5)) !=
        boost::future_status::ready) {
        std::cerr << "skopasim_send_preset: no connection to " << options.uri
                  << " within 5 s (are the simulators running? bash scripts/run.sh simulators)"
                  << std::endl;
        return 1;
    }

    // Every field of the target is part of the message: one left unset makes the server refuse
    // the request ("Request parsing failed").
    auto args = nimbe->createDataEntity<braskinsif::PresetArgsStruct>();
    args->setCommand(braskinsif::PRESET);
    auto data = args->getPreset_data();
    data->setRa(options.ra);
    data->setDec(options.dec);
    data->setSystem("ICRS");
    data->setProper_motion_ra(0);
    data->setProper_motion_dec(0);
    data->setEpoch("J2000");
    data->setParallax(0);
    data->setRadvel(0);
    data->setRshift(0);
    data->setVelocity_offset_ra(0);
    data->setVelocity_offset_dec(0);
    data->setObject_name(options.name);
    std::printf("Preset \"%s\" (ra %g, dec %g rad) to %s: ", options.name.c_str(), options.ra,
                options.dec, options.uri.c_str());
    std::fflush(stdout);
    const std::string answer =
        commands->Preset(std::shared_ptr<braskinsif::PresetArgsStruct>(std::move(args)));
    std::printf("%s\n", answer.c_str());
    std::printf("Published positions (radians, azimuth from south through east):\n");

    // vexapksim stored the target before it answered: the samples stamped after the answer are
    // of the new target, but for one control cycle (50 ms) that may have begun before it.
    const double answered =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    constexpr double kCycle = 0.05;
    constexpr double kOnTarget = 1e-4; // radians, about 20 arcseconds
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.waitSeconds));
    auto nextPrint = start;
    std::optional<Sample> aim;
    std::optional<Sample> at;
    while (Clock::now() < end) {
        if (auto s = newest(*target, std::chrono::milliseconds(100)); s && s->stamp > answered) {
            aim = s;
        }
        if (auto s = newest(*current, std::chrono::milliseconds(0)); s && s->stamp > answered) {
            at = s;
        }
        if (!aim || !at) {
            continue;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool there = aim->stamp > answered + 2 * kCycle &&
                           std::abs(at->alt - aim->alt) < kOnTarget &&
                           std::abs(angleBetween(at->az, aim->az)) < kOnTarget;
        if (there || Clock::now() >= nextPrint) {
            std::printf("%5.1f s", seconds);
            print("target", *aim);
            print("current", *at);
            std::printf("\n");
            std::fflush(stdout);
            nextPrint += std::chrono::seconds(1);
        }
        if (there) {
            std::printf("The axes are on the target after %.1f s: alt %.3f, az %.3f degrees.\n",
                        seconds, degrees(aim->alt), degrees(aim->az));
            return 0;
        }
    }
    std::cerr << "skopasim_send_preset: the axes are not on the target after "
              << options.waitSeconds << " s"
              << (aim && at ? "" : " (no positions published: is vexapksim running?)") << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    log4cplus::Initializer initializer;
    // The middleware's own errors go to standard error, beside the program's.
    log4cplus::SharedAppenderPtr toStderr(new log4cplus::ConsoleAppender(true));
    log4cplus::Logger::getRoot().addAppender(toStderr);
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);

    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "skopasim_send_preset: " << e.what() << "\n" << kUsage;
        return 1;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        return run(options);
    } catch (const braskinsif::GeneralException& e) {
        std::printf("\n");
        std::cerr << "skopasim_send_preset: the preset failed: " << e.getDesc() << " (code "
                  << e.getCode() << ")" << std::endl;
    } catch (const std::exception& e) {
        std::printf("\n");
        std::cerr << "skopasim_send_preset: " << e.what() << std::endl;
    }
    return 1;
}
