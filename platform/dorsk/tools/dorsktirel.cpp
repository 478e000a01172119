// dorsktirel: list, read, write, describe and watch online-database data points.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <log4cplus/logger.h>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <tirel/DorskTirel.hpp>

namespace {

using namespace vexa::tirel;
namespace common = vexa::common;

// Printed to standard output for a help request or an empty command line, and to standard error
// after the message of a UsageError. Option names here are repeated as literals in Run, so the two
// must change together.
const char* const kUsage =
    "usage: dorsktirel <command> [arguments]\n"
    "  list [prefix]                         list points (URI and type)\n"
    "  get <uri>                             print value, quality and time stamp\n"
    "  set <uri> <value> [--quality Q] [--time NS] [--no-publish] [--alias A] [--repeat N]\n"
    "      [--hold]                          write an existing point (Q: OK, SUSPECT, BAD), to\n"
    "                                        the external database A (\"\": the point's own\n"
    "                                        store) instead of the point's, N times\n"
    "  create <uri> <type> [--metadata NAME] create a point (types: double, string, boolean,\n"
    "                                        vector_double, vector_int32, vector_string)\n"
    "  meta <uri>                            print the point's metadata and information record\n"
    "  watch <uri> [--count N] [--timeout S] print the point's announcements\n"
    "  delete <uri>                          remove a point and its configuration\n"
    "Values of vectors are comma-separated. The store is chosen by DORSK_TIREL_REDIS or\n"
    "DORSK_TIREL_DB (see the library's documentation).\n";

// Marks a mistake on the command line, as opposed to a failure of the store. main answers it with
// the usage text and exit status 2, where other exceptions give status 1.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Positional arguments are found by index, with the command itself at 0. An option still standing
// in front of one shifts the index, which is why set and watch take their options out of args
// before they call this.
std::string Arg(const std::vector<std::string>& args, std::size_t i, const char* what)
{
    if (i >= args.size()) {
        throw UsageError(std::string("missing ") + what);
    }
    return args[i];
}

// Takes the first occurrence of name and its value out of args, so that the positional arguments
// close up. With {set, u, 5, --quality, BAD} the match is at index 3, two elements are erased, and
// {set, u, 5} remains. The result does not tell an absent option from one given with the fallback
// as its value.
std::string Option(std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            // An option that ends the command line is an error and does not fall back to the
            // default.
            if (i + 1 >= args.size()) {
                throw UsageError("missing value of " + name);
            }
            std::string v = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            return v;
        }
    }
    return fallback;
}

// Like Option, but for a switch without a value: a single element is removed, and its presence is
// the result.
bool Flag(std::vector<std::string>& args, const std::string& name)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

/// \p text as a number of type N (double, int or a 64-bit integer), whole; \throws UsageError
/// "<what>: '<text>' is not a number" (or "an integer") otherwise.
template <class N>
N ParseNumber(const std::string& text, const std::string& what)
{
    // The std::sto* functions stop at the first character that does not fit and report how many
    // they consumed. For "12x" that is 2 against a length of 3, so the text is refused below and
    // not read as 12.
    std::size_t used = 0;
    N v{};
    try {
        if constexpr (std::is_floating_point_v<N>) {
            v = static_cast<N>(std::stod(text, &used));
        } else if constexpr (std::is_same_v<N, int>) {
            // std::stoi checks the range of int itself and throws beyond it, so a large value is
            // refused and not cut down by a cast.
            v = std::stoi(text, &used);
        } else {
            v = static_cast<N>(std::stoll(text, &used));
        }
    } catch (const std::exception&) {
        used = std::string::npos; // no number at all, or out of range
    }
    // One test covers both kinds of failure, since npos differs from the length of any text. Empty
    // text is refused too: the conversion throws, and npos is not 0.
    if (used != text.size()) {
        throw UsageError(what + ": '" + text + "' is not " +
                         (std::is_floating_point_v<N> ? "a number" : "an integer"));
    }
    return v;
}

// Empty text gives an empty list, which lets set write an empty vector. An empty item between
// commas is kept, so "1,,2" gives three items, while a trailing comma adds none: "1,2," gives two.
std::vector<std::string> SplitComma(const std::string& text)
{
    std::vector<std::string> out;
    if (text.empty()) {
        return out;
    }
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(item);
    }
    return out;
}

/// \p text as a value of T; \throws UsageError naming \p what and the text that failed.
template <class T>
T Parse(const std::string& text, const std::string& what)
{
    // The branch is chosen at compile time from T, so each instantiation contains just the
    // conversion for its own type. Text for a string point is taken whole, commas included.
    if constexpr (std::is_same_v<T, double>) {
        return ParseNumber<double>(text, what);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (text == "true" || text == "1") {
            return true;
        }
        if (text == "false" || text == "0") {
            return false;
        }
        throw UsageError(what + ": '" + text + "' is not a boolean (true, false, 1 or 0)");
    } else {
        // Elements are numbered from 0 in error messages: "1,x" for a vector of numbers fails with
        // "element 1: 'x' is not a number". The first bad element ends the parse, so no partial
        // vector is returned.
        T out;
        std::size_t index = 0;
        for (const auto& item : SplitComma(text)) {
            using E = typename T::value_type;
            const std::string element = what + ", element " + std::to_string(index++);
            if constexpr (std::is_same_v<E, std::string>) {
                out.push_back(item);
            } else if constexpr (std::is_floating_point_v<E>) {
                out.push_back(static_cast<E>(ParseNumber<double>(item, element)));
            } else {
                out.push_back(ParseNumber<E>(item, element));
            }
        }
        return out;
    }
}

// Counterpart of Parse for output: vectors are joined with commas and booleans are spelled out.
// The vector branch calls Format again for each element, so elements look the same as single
// values of their type.
template <class T>
std::string Format(const T& v)
{
    std::ostringstream out;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        // Seventeen significant digits are enough to read the same double back, at the price of
        // output such as 0.10000000000000001 for 0.1. The longest such text, with sign and
        // three-digit exponent, has 24 characters and fits the buffer.
        char text[32];
        std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(v));
        out << text;
    } else if constexpr (std::is_same_v<T, bool>) {
        out << (v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string>) {
        out << v;
    } else if constexpr (common::IsVector<T>::value) {
        bool first = true;
        for (const auto& e : v) {
            out << (first ? "" : ",") << Format(e);
            first = false;
        }
    } else {
        out << v;
    }
    return out.str();
}

// A value outside the three enumerators leaves the switch and is shown as UNKNOWN. ParseQuality
// does not accept that word.
const char* QualityName(DorskTirelDpQuality q)
{
    switch (q) {
    case DorskTirelDpQuality::OK:
        return "OK";
    case DorskTirelDpQuality::SUSPECT:
        return "SUSPECT";
    case DorskTirelDpQuality::BAD:
        return "BAD";
    }
    return "UNKNOWN";
}

// The match is exact and case-sensitive: "ok" is a usage error.
DorskTirelDpQuality ParseQuality(const std::string& text)
{
    if (text == "OK") {
        return DorskTirelDpQuality::OK;
    }
    if (text == "SUSPECT") {
        return DorskTirelDpQuality::SUSPECT;
    }
    if (text == "BAD") {
        return DorskTirelDpQuality::BAD;
    }
    throw UsageError("unknown quality " + text);
}

// Takes nanoseconds since the Unix epoch and gives UTC. For 1500000000 the seconds are 1 and the
// remainder 500000000, which gives 1970-01-01T00:00:01.500000000Z.
std::string IsoTime(std::int64_t ns)
{
    std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    // The remainder is padded to nine digits; without the zeros, 5 ns would read as half a second.
    std::snprintf(frac, sizeof(frac), ".%09lldZ", static_cast<long long>(ns % 1000000000));
    return std::string(text) + frac;
}

/// Runs \p f with the point's value type.
template <class F>
int WithType(common::DorskBasicDataType type, F&& f)
{
    // Bridges the type known at run time and the templates that need it at compile time. f
    // receives a default-made value as a tag, and the callers use just its decltype. f is compiled
    // for every type listed here, so its body must be valid for all of them and return int.
    switch (type) {
    case common::DOUBLE:
        return f(double());
    case common::STRING:
        return f(std::string());
    case common::BOOLEAN:
        return f(bool());
    case common::VECTOR_DOUBLE:
    // Matrix points share the value type of vectors: their elements are read and written as one
    // flat comma-separated list.
    case common::MATRIX2D_DOUBLE:
        return f(std::vector<double>());
    case common::VECTOR_INT32:
    case common::MATRIX2D_INT32:
        return f(std::vector<int>());
    case common::VECTOR_STRING:
        return f(std::vector<std::string>());
    default:
        throw std::runtime_error("points of type " + common::ToString(type) + " are not supported");
    }
}

// Asks the store, so the point must exist already. For a missing one the lookup throws, which is
// how get, set and meta end with an error without creating anything.
common::DorskBasicDataType TypeOf(const network::uri& uri)
{
    auto tirel = DorskTirelUtil::MakeTirelUri(uri);
    auto point = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(tirel)->GetTypedDataPoint(tirel);
    return point->GetType();
}

/// Whether the point \p uri (normalised) exists in the process's store.
bool PointExists(const network::uri& uri)
{
    try {
        DorskTirelProviderFactory::GetFactory()
            .GetRegularDataPointProviderInternal(uri)
            ->GetTypedDataPoint(uri);
        return true;
    } catch (const DorskTirelDpUndefinedException&) {
        return false;
    } catch (const std::exception&) {
        return true; // not known: the watch goes on, and says what it receives
    }
}

common::DorskBasicDataType ParseType(const std::string& name)
{
    return vexa::config::DorskDataPointMetadataFactory::getTypeFromString(name);
}

/// Whether \p command only reads the store: it then makes nothing, a database file (and its
/// folder) included, where it finds none.
bool OnlyReads(const std::string& command)
{
    return command == "list" || command == "get" || command == "meta" || command == "watch";
}

/// Opens the process's store from the environment; for a command that only reads, without
/// making a database file where there is none.
std::shared_ptr<DorskTirel> OpenStore(const std::string& command)
{
    // The settings are changed and handed to Configure before GetInstance is called, so that the
    // instance is opened with them. TypeOf, list and delete reach the store through the provider
    // factory without the returned pointer, and so depend on this call having been made first.
    auto settings = DorskTirelSettings::FromEnvironment();
    settings.create = !OnlyReads(command);
    DorskTirelFactory::Configure(settings);
    return DorskTirelFactory::GetInstance();
}

int Run(std::vector<std::string> args)
{
    // The command stays at index 0 of args, so the arguments of each command start at 1.
    const std::string command = Arg(args, 0, "command");
    // The watch opens the store within its time-out, on a thread of its own.
    const auto client = command == "watch" ? nullptr : OpenStore(command);
    if (command == "list") {
        std::string prefix = args.size() > 1 ? args[1] : "dorsk.tirel:";
        auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(
            network::uri("dorsk.tirel:/"));
        const auto points = provider->ListDataPoints(prefix);
        for (const auto& [uri, type] : points) {
            std::cout << uri << " " << common::ToString(type) << "\n";
        }
        // The remark goes to standard error, so standard output holds nothing but point lines for
        // a script that reads it, and the status stays 0.
        if (points.empty()) {
            // Not an error: the list is empty. Said, so that a mistyped prefix is seen.
            std::cerr << "dorsktirel: no data points under " << prefix << " in "
                      << DorskTirelFactory::DescribeStore() << std::endl;
        }
        return 0;
    }
    if (command == "get") {
        network::uri uri(Arg(args, 1, "uri"));
        // The type is looked up first, because GetDataPoint needs it as a template argument. The
        // lambda is then instantiated with the matching T.
        return WithType(TypeOf(uri), [&](auto tag) {
            using T = decltype(tag);
            auto point = client->GetDataPoint<T>(uri);
            auto value = point->ReadValue(false);
            std::cout << "uri: " << point->GetUri().string() << "\n"
                      << "type: " << common::ToString(value->GetType()) << "\n"
                      << "value: " << Format(value->GetValue()) << "\n"
                      << "quality: " << QualityName(value->GetQuality()) << "\n"
                      << "timestamp: " << value->GetTimestamp() << "\n"
                      << "time: " << IsoTime(value->GetTimestamp()) << "\n";
            return 0;
        });
    }
    if (command == "set") {
        // Options are taken out before the URI and value are read by position, so they may stand
        // anywhere after the command. A bad quality, repeat count or time stops the command before
        // the point is looked up.
        const auto quality = ParseQuality(Option(args, "--quality", "OK"));
        const std::string time = Option(args, "--time", "");
        const bool no_publish = Flag(args, "--no-publish");
        const bool hold = Flag(args, "--hold");
        // Must be looked up before Option removes the name. An alias of "" is a request of its
        // own, the point's own store, and the returned string alone would not tell it from a
        // missing option.
        const bool has_alias = std::find(args.begin(), args.end(), "--alias") != args.end();
        const std::string alias = Option(args, "--alias", "");
        const int repeat = ParseNumber<int>(Option(args, "--repeat", "1"), "--repeat");
        network::uri uri(Arg(args, 1, "uri"));
        const std::string text = Arg(args, 2, "value");
        // Fixed once, before the loop, so all repeated writes carry the same time stamp.
        const std::int64_t ts = time.empty() ? DorskTirelUtil::Now() : ParseNumber<std::int64_t>(time, "--time");
        const auto type = TypeOf(uri);
        WithType(type, [&](auto tag) {
            using T = decltype(tag);
            auto point = client->GetDataPoint<T>(uri);
            // Parsed ahead of the loop, so text that does not fit the type fails before the first
            // write.
            const T value = Parse<T>(text, "value of " + point->GetUri().string() + " (" + common::ToString(type) + ")");
            for (int i = 0; i < repeat; ++i) {
                // A null alias leaves the choice of database to the point; a pointer to an empty
                // string does not mean the same.
                point->WriteValue(value, ts, quality, no_publish, has_alias ? &alias : nullptr,
                                  nullptr);
            }
            return 0;
        });
        // The flush matters with --hold: the process then does not end by itself, and a reader on
        // a pipe would otherwise wait for this line in vain.
        std::cout << "written" << std::endl;
        if (hold) {
            // For tests: stay alive after the write returned, until killed.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
        }
        return 0;
    }
    if (command == "create") {
        network::uri uri(Arg(args, 1, "uri"));
        const auto type = ParseType(Arg(args, 2, "type"));
        const std::string metadata = Option(args, "--metadata", "");
        return WithType(type, [&](auto tag) {
            using T = decltype(tag);
            // Without --metadata the name follows from T, the value type that WithType picked for
            // the requested point type.
            auto name = metadata.empty() ? GetDefaultMetaDataInstanceName<T>() : metadata;
            auto point = client->CreateDataPoint<T>(uri, name);
            std::cout << "created " << point->GetUri().string() << "\n";
            return 0;
        });
    }
    if (command == "meta") {
        network::uri uri(Arg(args, 1, "uri"));
        return WithType(TypeOf(uri), [&](auto tag) {
            using T = decltype(tag);
            auto point = client->GetDataPoint<T>(uri);
            boost::property_tree::ptree out;
            out.add_child("metadata", point->GetMetadata()->get_property_tree());
            // The information record may be absent. The "information" key is then left out of the
            // JSON, so readers must not count on it.
            if (auto info = point->GetDataPointInfo()) {
                out.add_child("information", info->ToTree());
            }
            boost::property_tree::write_json(std::cout, out, true);
            return 0;
        });
    }
    if (command == "watch") {
        // With 0, the default, there is no limit, and the watch runs until its time-out or until
        // the process is ended.
        const int count = ParseNumber<int>(Option(args, "--count", "0"), "--count");
        const double timeout = ParseNumber<double>(Option(args, "--timeout", "0"), "--timeout");
        // The URI is normalised here, and the same form goes to the subscription, the messages and
        // the check for existence. Errors in the arguments surface before any thread exists.
        auto uri = DorskTirelUtil::MakeTirelUri(network::uri(Arg(args, 1, "uri")));
        // --timeout counts from here and holds whatever the store does: opening the store and
        // subscribing run on a thread of their own, which the watch leaves behind at the
        // time-out. What that thread and the callbacks touch is shared with it.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout));
        // State shared by the main thread, the subscriber thread and the callbacks; mutex guards
        // every other member. subscribed means that the attempt is over, whether it worked or not,
        // so failure has to be checked before subscription is used.
        struct Watch
        {
            std::mutex mutex;
            std::condition_variable changed;
            int seen = 0;
            bool subscribed = false;
            std::exception_ptr failure;
            std::unique_ptr<DorskTirelSubscription> subscription;
        };
        auto watch = std::make_shared<Watch>();
        // The watch reports its subscription's losses and restorations itself, one line each.
        vexa::log::DorskLogManager::SetLogLevel("dorsk.tirel", log4cplus::ERROR_LOG_LEVEL);
        // May run before the main thread has seen subscribed, so an announcement can be printed
        // and counted ahead of the "watching" line. The text is built without the lock, which is
        // then held just for printing and counting.
        const auto on_message = [watch](const std::string& message) {
            std::ostringstream line;
            try {
                auto m = DorskTirelSerializationUtil::DeserializePublishMessage(message.data(), message.size());
                line << "type=" << common::ToString(m.basic_data_type)
                     << " kind=" << (m.msg_type == DorskTirelPublishMessageType::NOTIFICATION ? "NOTIFICATION" : "VALUE")
                     << " quality=" << QualityName(m.quality) << " timestamp=" << m.timestamp
                     << " location=" << DorskTirelSerializationUtil::ToLocationStr(m.data_location);
                // A notification tells where the data is but is printed without a value; for the
                // other kind the visitor picks the Format that fits the type held.
                if (m.msg_type == DorskTirelPublishMessageType::VALUE) {
                    line << " value=";
                    boost::apply_visitor([&](const auto& v) { line << Format(v); }, m.deserialized_value);
                }
            } catch (const std::exception& e) {
                // An announcement that cannot be decoded still gets a line and counts towards
                // --count, and its exception does not reach the code that called the callback.
                line << "undecodable announcement: " << e.what();
            }
            std::lock_guard<std::mutex> lock(watch->mutex);
            std::cout << line.str() << std::endl;
            ++watch->seen;
            watch->changed.notify_all();
        };
        // Holds its own copy of the name, since the callback runs on behalf of the subscription
        // and must not refer to locals of Run. A loss or restoration leaves seen alone, so it does
        // not count towards --count.
        const auto on_state = [watch, name = uri.string()](DorskTirelSubscriptionState state,
                                                           const std::string& cause) {
            // The watch goes on while the subscription reconnects; --timeout bounds it.
            std::lock_guard<std::mutex> lock(watch->mutex);
            if (state == DorskTirelSubscriptionState::LOST) {
                std::cerr << "dorsktirel: watch of " << name << " lost: " << cause << "; reconnecting" << std::endl;
            } else {
                std::cerr << "dorsktirel: watch of " << name
                          << " restored (announcements made while it was lost may be missing)" << std::endl;
            }
        };
        // Captures everything by value, because the main thread may give up while this one is
        // still blocked in the store. Results are collected in locals and published together at
        // the end.
        std::thread subscriber([watch, on_message, on_state, name = uri.string()] {
            std::unique_ptr<DorskTirelSubscription> subscription;
            std::exception_ptr failure;
            try {
                OpenStore("watch");
                subscription = DorskTirelUtil::Subscribe(name, on_message, on_state);
            } catch (...) {
                // An exception that left the thread function would terminate the process. It is
                // stored instead and rethrown on the main thread.
                failure = std::current_exception();
            }
            // Taken after the blocking calls; held during them, it would keep the main thread from
            // returning at its deadline and block the callbacks.
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->subscription = std::move(subscription);
            watch->failure = failure;
            watch->subscribed = true;
            watch->changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(watch->mutex);
        // The lock must be held on entry; it is released while waiting and held again on return.
        // The result is false when the deadline passed with the condition still unmet. Both waits
        // share one absolute deadline: with --timeout 10 and 4 seconds spent on subscribing, 6
        // remain for announcements.
        const auto wait = [&](const auto& until) {
            if (timeout > 0) {
                return watch->changed.wait_until(lock, deadline, until);
            }
            watch->changed.wait(lock, until);
            return true;
        };
        if (!wait([&] { return watch->subscribed; })) {
            // The store has not answered: the thread that waits for it is left, and so is
            // everything it holds, by ending the process here.
            std::cerr << "dorsktirel: watch of " << uri.string()
                      << ": the online database did not answer within the time-out" << std::endl;
            // std::_Exit runs no destructors and is not bound to flush streams, so the output is
            // flushed by hand. A normal return would destroy a std::thread that is still joinable,
            // which calls std::terminate.
            std::cout.flush();
            std::_Exit(1);
        }
        lock.unlock();
        // Publishing the result was the thread's last step, so this does not wait for the store.
        // It has to come before the rethrow below, which would otherwise unwind past a joinable
        // thread.
        subscriber.join();
        lock.lock();
        if (watch->failure) {
            std::rethrow_exception(watch->failure);
        }
        std::cout << "watching " << uri.string() << std::endl;
        // Released while the store is queried, so that callbacks can go on printing and counting
        // meanwhile.
        lock.unlock();
        // A point that does not exist yet is watched all the same: its announcements follow
        // once it is created and written. Said, so that a mistyped URI is seen.
        if (!PointExists(uri)) {
            std::cerr << "dorsktirel: watch of " << uri.string() << ": no such data point in "
                      << DorskTirelFactory::DescribeStore()
                      << " (yet); waiting for it to be created and written" << std::endl;
        }
        lock.lock();
        // The result is not needed, as the number seen decides the exit status. Without --count
        // the condition stays false, and just the deadline, if there is one, ends the wait.
        wait([&] { return count > 0 && watch->seen >= count; });
        const int seen = watch->seen;
        // Ending a subscription is bounded, also while it reconnects.
        auto subscription = std::move(watch->subscription);
        lock.unlock();
        // Destroyed after the lock is released: a callback still running needs the mutex, and a
        // destructor that waited for it with the lock held would not return.
        subscription.reset();
        // Status 3 tells a script that the time ran out too early: --count 3 with two
        // announcements seen gives 3. Without --count, reaching the time-out is the normal end and
        // gives 0.
        return count > 0 && seen < count ? 3 : 0;
    }
    if (command == "delete") {
        auto uri = DorskTirelUtil::MakeTirelUri(network::uri(Arg(args, 1, "uri")));
        auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri);
        auto logger = vexa::log::DorskLogManager::GetLogger("dorsktirel");
        bool existed = provider->DeleteDataPoint(uri);
        // Runs even if the point was not there, so configuration left behind by an earlier point
        // is removed as well. The exit status still reports whether the point existed.
        DorskTirelUtil::RemoveDataPointConfiguration(uri, logger);
        std::cout << (existed ? "deleted " : "no point ") << uri.string() << "\n";
        return existed ? 0 : 1;
    }
    // Each known command returns from its own branch, so reaching this line means that none
    // matched.
    throw UsageError("unknown command " + command);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Both cases print the usage, but a missing command counts as an error with status 2, while a
    // request for help succeeds.
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    // Lowers the log output before Run first opens the store, so that messages below warning level
    // do not mix with the results.
    vexa::log::DorskLogManager::SetLogLevel("", log4cplus::WARN_LOG_LEVEL);
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    try {
        // Run's own status passes through: 0 for success, 1 from a delete that found nothing, 3
        // from a watch that fell short. The UsageError handler has to stand before the general
        // one, which would also match it.
        return Run(args);
    } catch (const UsageError& e) {
        std::cerr << "dorsktirel: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "dorsktirel: " << e.what() << "\n";
        return 1;
    }
}
