// Requests, command events, payload lookup and the default reject handler.
#include <fenno/nimbe/event.hpp>
#include <fenno/nimbe/exceptionObject.hpp>
#include <fenno/nimbe/payload.hpp>
#include <fenno/nimbe/rejectHandler.hpp>
#include <fenno/nimbe/request.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using skopa::testsupport::LogCapture;
using TextRequest = fenno::dorsk::Request<std::string, std::string>;
using VoidRequest = fenno::dorsk::Request<std::string, void>;

/// A declared interface exception of the shape the actions use: a description and a code.
struct Refusal : std::exception
{
    Refusal(std::string d, int c) : desc(std::move(d)), code(c) {}
    std::string desc;
    int code;
};

namespace Family
{
// The three events cover a request without argument, one with a plain argument and one with a
// shared pointer. Each class gets its family and name as id, such as "Family.Plain", and carries a
// Request with a text reply as payload.
FENNO_REQUEST_EVENT(Family, Plain, void)
FENNO_REQUEST_EVENT(Family, Text, std::string)
FENNO_REQUEST_EVENT(Family, Shared, std::shared_ptr<std::string>)
} // namespace Family

/// A class derived from an event class is not that class for the lookups.
class DerivedPlain : public Family::Plain
{
public:
    DerivedPlain() = default;
    // The caller owns the returned object. Without this override a clone would come from Plain's
    // own Clone instead of being a DerivedPlain.
    fenno::AnyEvent* Clone() const override { return new DerivedPlain(*this); }
};

// Returns an answer that must be there already. The zero wait only records a failure and does not
// stop, so get() would then block until an answer came. get() also takes the value out of the
// future, so use this once per future.
std::string ready(boost::future<std::string>& f)
{
    EXPECT_EQ(f.wait_for(boost::chrono::seconds(0)), boost::future_status::ready);
    return f.get();
}

TEST(Request, FirstAnswerStandsAndASecondIsRefused)
{
    struct Case
    {
        const char* name;
        void (*first)(const VoidRequest&);
        void (*second)(const VoidRequest&);
        bool firstIsValue;
    };
    // The rows cover each order of value and exception except exception after exception, and both
    // overloads of SetReplyValue: a literal becomes a temporary string and is moved, while the
    // const text below is copied.
    const Case cases[] = {
        {"value then value", [](const VoidRequest& r) { r.SetReplyValue("one"); },
         [](const VoidRequest& r) { r.SetReplyValue("two"); }, true},
        {"a text kept by the caller, then value",
         [](const VoidRequest& r) {
             const std::string text = "one";
             r.SetReplyValue(text);
         },
         [](const VoidRequest& r) {
             std::string text = "two";
             r.SetReplyValue(std::move(text));
         },
         true},
        {"value then exception", [](const VoidRequest& r) { r.SetReplyValue("one"); },
         [](const VoidRequest& r) { r.SetException(Refusal("no", 3)); }, true},
        {"exception then value", [](const VoidRequest& r) { r.SetException(Refusal("no", 3)); },
         [](const VoidRequest& r) { r.SetReplyValue("two"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("fenno");
        VoidRequest request;
        // The first answer goes through the copy and the second through the original, so the
        // refusal also proves that both share one promise.
        const VoidRequest copy = request; // a copy answers the same request
        auto future = request.GetReplyFuture();
        c.first(copy);
        try {
            c.second(request);
            FAIL() << "second answer accepted";
        } catch (const fenno::Exception& e) {
            EXPECT_STREQ(e.what(), "Reply or Exception was already sent.");
            // The recorded place is where the refusal is raised, in the request header, not this
            // test. Only the last part of the path is kept.
            EXPECT_EQ(e.GetFileName(), "request.hpp");
            EXPECT_EQ(e.GetClassName(), "fenno::Exception");
            ASSERT_EQ(e.GetExceptionStack().size(), 1u);
        }
        EXPECT_EQ(log.at("ERROR"),
                  std::vector<std::string>{"Reply or Exception was already sent."});
        // The refused answer must leave no mark: the future still gives what the first one stored.
        if (c.firstIsValue) {
            EXPECT_EQ(ready(future), "one");
        } else {
            EXPECT_THROW(future.get(), Refusal);
        }
    }
}

TEST(Request, RefusalRecordsTheAnsweringFunction)
{
    VoidRequest request;
    request.SetReplyValue("x");
    try {
        request.SetException(Refusal("late", 1));
        FAIL();
    } catch (const fenno::Exception& e) {
        // The name recorded is that of the public Request method that was called, not of the
        // helper that throws, so a log reader can tell which kind of answer came too late.
        EXPECT_EQ(e.GetFunctionName(), "SetException");
    }
    try {
        request.SetReplyValue("y");
        FAIL();
    } catch (const fenno::Exception& e) {
        EXPECT_EQ(e.GetFunctionName(), "SetReplyValue");
    }
}

TEST(Request, ExceptionKeepsItsTypeDescriptionAndCode)
{
    VoidRequest request;
    auto future = request.GetReplyFuture();
    request.SetException(Refusal("Unknown log level: LOUD", 0));
    try {
        future.get();
        // Reached only if get() returns normally. An exception of another type would pass the
        // handler below and fail the test as well, which is how the stored type is checked.
        FAIL();
    } catch (const Refusal& e) {
        EXPECT_EQ(e.desc, "Unknown log level: LOUD");
        EXPECT_EQ(e.code, 0);
    }
}

TEST(Request, AnswerBeforeTheFutureIsTakenIsKept)
{
    TextRequest request("arg");
    // Answered before anyone took the future: the value waits in the promise's shared state until
    // GetReplyFuture hands out a future on it.
    request.SetReplyValue("");
    auto future = request.GetReplyFuture();
    EXPECT_EQ(ready(future), ""); // an empty text is a valid answer
    EXPECT_EQ(request.GetRequestPayload(), "arg");
}

TEST(Request, FutureIsGivenOnceForAllCopies)
{
    VoidRequest request;
    const VoidRequest copy = request;
    auto future = request.GetReplyFuture();
    EXPECT_THROW(copy.GetReplyFuture(), boost::future_already_retrieved);
}

TEST(Request, LastCopyGoneUnansweredFailsTheFutureAtOnce)
{
    // Declared outside the block so that it outlives the event and its clone, which hold the only
    // copies of the request.
    boost::future<std::string> future;
    {
        auto event = std::make_shared<Family::Plain>();
        auto clone = std::unique_ptr<fenno::AnyEvent>(event->Clone());
        future = event->GetPayload().GetReplyFuture();
    }
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(0)), boost::future_status::ready);
    // Matches the plain broken promise and RequestAbandoned alike, since the latter derives from
    // it; the texts are told apart in the death test below.
    EXPECT_THROW(future.get(), boost::broken_promise);
}

// What the futures of a stopping program's requests say, in a child process: the reason is the
// process's own once given.
TEST(RequestDeathTest, UnansweredOnceTheProgramStopsFailsWithItsReason)
{
    // Runs the child by starting the test program anew instead of only forking, so it does not
    // inherit the state or threads of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must run in a process of its own: the reason is set through a once_flag and cannot be taken
    // back, so later tests here would otherwise see it.
    const auto run = [] {
        const std::string reason = "test is stopping; the request was not carried out";
        auto message = [](boost::future<std::string>& f) -> std::string {
            try {
                f.get();
                return "answered";
            } catch (const boost::broken_promise& e) {
                // what() is virtual, so catching the base by reference still gives the reason held
                // by a RequestAbandoned.
                return e.what();
            }
        };
        // This request is dropped before a reason is given, so its future already holds the
        // library's own error and the later call cannot change it.
        boost::future<std::string> before;
        {
            VoidRequest request;
            before = request.GetReplyFuture();
        }
        VoidRequest answered;
        auto answer = answered.GetReplyFuture();
        answered.SetReplyValue("OK");
        VoidRequest kept;
        auto keptFuture = kept.GetReplyFuture();

        fenno::dorsk::AbandonUnansweredRequests(reason);
        // Only the first call counts; this text must not show up in any result.
        fenno::dorsk::AbandonUnansweredRequests("another reason");
        boost::future<std::string> dropped;
        boost::future<std::string> droppedText;
        {
            auto event = std::make_shared<Family::Plain>();
            auto clone = std::unique_ptr<fenno::AnyEvent>(event->Clone());
            dropped = event->GetPayload().GetReplyFuture();
            TextRequest text("payload");
            droppedText = text.GetReplyFuture();
        }
        {
            // The move leaves `answered` without the promise, so the last owner goes at the end of
            // this block. Its destructor tries to store the reason, the promise refuses because it
            // is satisfied, and the answer "OK" stands.
            VoidRequest done = std::move(answered);
        }
        // Paired by index with `expected`: dropped before the reason, dropped after it as an event
        // with its clone, dropped after it with an argument, answered, and the stored reason
        // itself.
        const std::string results[] = {message(before), message(dropped), message(droppedText),
                                       ready(answer), *fenno::dorsk::AbandonedRequestsReason()};
        const std::string expected[] = {boost::broken_promise().what(), reason, reason, "OK",
                                        reason};
        // A failed EXPECT in the child would not reach the parent, so the result travels as the
        // exit code and the details go to stderr.
        bool same = true;
        for (std::size_t i = 0; i < std::size(results); ++i) {
            if (results[i] != expected[i]) {
                std::fprintf(stderr, "result %zu: '%s', expected '%s'\n", i, results[i].c_str(),
                             expected[i].c_str());
                same = false;
            }
        }
        // A request still held is not touched: it can still be answered.
        kept.SetReplyValue("late");
        same = same && ready(keptFuture) == "late";
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(CommandEvent, CloneSharesRequestAndArgument)
{
    auto argument = std::make_unique<std::string>("target");
    // The address is noted before the argument moves into the event. Turning the unique_ptr into a
    // shared_ptr keeps the same string, so an equal address later proves that the clone copied the
    // pointer and not the text.
    const std::string* raw = argument.get();
    auto event = std::make_shared<Family::Shared>(std::move(argument));
    EXPECT_STREQ(event->GetId(), "Family.Shared");
    std::unique_ptr<fenno::AnyEvent> clone(event->Clone());
    const auto& cloned = static_cast<const Family::Shared&>(*clone);
    EXPECT_EQ(cloned.GetPayload().GetRequestPayload().get(), raw);
    auto future = event->GetPayload().GetReplyFuture();
    cloned.GetPayload().SetReplyValue("through the clone");
    EXPECT_EQ(ready(future), "through the clone");
}

TEST(CommandEvent, ListingEntryNamesIdAndPayloadType)
{
    const auto plain = fenno::MakeEventInfo<Family::Plain>();
    EXPECT_EQ(plain.id, "Family.Plain");
    // The listed type is the whole Request, not its argument type, so events with different
    // arguments have different entries.
    EXPECT_EQ(plain.payload, std::type_index(typeid(VoidRequest)));
    EXPECT_EQ(plain.context, fenno::EventInfo::any);
    EXPECT_EQ(fenno::MakeEventInfo<Family::Text>().payload, std::type_index(typeid(TextRequest)));
}

TEST(PayloadLookup, MatchesExactlyTheClass)
{
    Family::Plain plain;
    Family::Text text(TextRequest("t"));
    DerivedPlain derived;
    EXPECT_EQ(fenno::GetPayloadNothrow<Family::Plain>(plain), &plain.GetPayload());
    EXPECT_EQ(fenno::GetPayloadNothrow<Family::Plain>(text), nullptr);
    // The lookup compares the exact class; a dynamic_cast would have found the Plain inside the
    // derived event.
    EXPECT_EQ(fenno::GetPayloadNothrow<Family::Plain>(derived), nullptr);
}

TEST(PayloadLookup, LastEventOfTheContext)
{
    // Null comes back in each of these cases: no context, no last event, an event that is not a
    // command, and a command of another class.
    EXPECT_EQ(fenno::GetLastEventPayloadNothrow<Family::Plain>(nullptr), nullptr);
    chartix::Context context;
    EXPECT_EQ(fenno::GetLastEventPayloadNothrow<Family::Plain>(&context), nullptr);
    context.setLastEvent(std::make_shared<chartix::Event>("NotACommand"));
    EXPECT_EQ(fenno::GetLastEventPayloadNothrow<Family::Plain>(&context), nullptr);
    auto text = std::make_shared<Family::Text>(std::string("t"));
    context.setLastEvent(text);
    EXPECT_EQ(fenno::GetLastEventPayloadNothrow<Family::Plain>(&context), nullptr);
    EXPECT_EQ(fenno::GetLastEventPayloadNothrow<Family::Text>(&context), &text->GetPayload());
}

TEST(RejectHandler, AnswersItsOwnClassAndLogsAnyOther)
{
    LogCapture log("fenno");
    Family::Plain plain;
    auto future = plain.GetPayload().GetReplyFuture();
    fenno::DefaultRequestRejectHandler<Family::Plain>(plain, "Off");
    EXPECT_EQ(ready(future), "Request rejected in state Off");

    Family::Plain empty;
    auto emptyFuture = empty.GetPayload().GetReplyFuture();
    fenno::DefaultRequestRejectHandler<Family::Plain>(empty, "");
    EXPECT_EQ(ready(emptyFuture), "Request rejected in state ");

    Family::Text other(TextRequest("t"));
    auto otherFuture = other.GetPayload().GetReplyFuture();
    fenno::DefaultRequestRejectHandler<Family::Plain>(other, "Off");
    EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{"Family.Text has no associated request!"});
    // The foreign request is left open: `other` still holds the promise, so its future is neither
    // answered nor broken.
    EXPECT_EQ(otherFuture.wait_for(boost::chrono::seconds(0)), boost::future_status::timeout);

    // An answered request: the refusal leaves the handler.
    EXPECT_THROW(fenno::DefaultRequestRejectHandler<Family::Plain>(plain, "Off"), fenno::Exception);
}

TEST(RejectHandler, RegistrationLogsEachTime)
{
    boost::asio::io_context io;
    chartix::Context context;
    chartix::EventQueue queue;
    fenno::SMAdapter sm(io, context, queue);
    // Started after the adapter is built, so the first TRACE line captured comes from the
    // registration and not from the construction.
    LogCapture log("fenno");
    sm.RegisterDefaultRequestRejectHandler<Family::Plain>();
    sm.RegisterDefaultRequestRejectHandler<Family::Plain>();
    EXPECT_EQ(log.at("DEBUG"),
              (std::vector<std::string>{"Registering reject handler for event: Family.Plain",
                                        "Registering reject handler for event: Family.Plain"}));
    // The entry trace names the framework header and the function.
    const auto traces = log.at("TRACE");
    // Stops the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(traces.empty());
    // rfind with position 0 tests for a prefix. The line number that follows is left out, so edits
    // to the header do not break the test.
    EXPECT_EQ(traces.front().rfind("fenno/include/fenno/nimbe/rejectHandler "
                                   "RegisterDefaultRequestRejectHandler ",
                                   0),
              0u)
        << traces.front();
}

TEST(ExceptionObject, RecordsFileNameOnlyAndOneStackEntry)
{
    const auto e = fenno::CreateExceptionObject<fenno::Exception>(0, "/a/b/config.cpp", 12,
                                                                  "LoadConfig", "message");
    EXPECT_STREQ(e.what(), "message");
    EXPECT_EQ(e.GetFileName(), "config.cpp");
    EXPECT_EQ(e.GetFunctionName(), "LoadConfig");
    EXPECT_EQ(e.GetLineNumber(), 12);
    EXPECT_EQ(e.GetClassName(), "fenno::Exception");
    // The stack holds the thrown class alone; the cause passed as the first argument, here a plain
    // 0, adds no entry.
    EXPECT_EQ(e.GetExceptionStack(), std::vector<std::string>{"fenno::Exception"});
}

} // namespace
