// A client of the test interface built the way the bindings build theirs: it derives from the
// asynchronous façade and decodes each reply in a continuation on the façade's executor.
#ifndef NIMBE_TEST_RR_TESTCLIENT_HPP
#define NIMBE_TEST_RR_TESTCLIENT_HPP

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "nimbe/NimbeException.hpp"
#include "nimbe/binding/Client.hpp"
#include "nimbe/rr/ClientAsync.hpp"
#include "rr_test.pb.h"

namespace rrtest
{

/// The asynchronous client interface of the test service.
class TestAsync
{
public:
    virtual ~TestAsync() = default;
    virtual vexa::nimbe::future<std::string> call(const TestCall& call) = 0;
};

using TestFacade = vexa::nimbe::rr::ClientAsyncImpl<TestAsync, TestRequest, TestReply>;

class TestClient : public TestAsync, public virtual TestFacade
{
public:
    TestClient(const vexa::nimbe::Uri& uri,
               const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& qos,
               const vexa::nimbe::Nimbe::Properties& properties,
               const std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)
        : TestFacade(uri, qos, properties, nimbe)
    {
    }

    // Continuations use this class's members: close (and so run them) before they go.
    ~TestClient() override { close(); }

    vexa::nimbe::future<std::string> call(const TestCall& call) override
    {
        TestRequest request;
        *request.mutable_call() = call;
        auto decode = [this](vexa::nimbe::future<TestReply> f) {
            noteThread();
            TestReply reply = f.get();
            if (reply.header().code() != vexa::nimbe::kavu::rr::COMPLETED) {
                vexa::nimbe::throw_exception(
                    vexa::nimbe::NimbeException("Code:" + std::to_string(reply.header().code()) +
                                                " Message:" + reply.header().exceptionmessage()));
            }
            return reply.data().retval();
        };
        auto reply = sendRequest(request, nullptr);
        if (m_decodeWhereTheReplyArrives) {
            return reply.then(boost::launch::sync, std::move(decode));
        }
        return reply.then(m_executor, std::move(decode));
    }

    /// As the bindings' clients do for their blocking form.
    void decodeWhereTheReplyArrives() { m_decodeWhereTheReplyArrives = true; }

    vexa::nimbe::future<std::string> call(const std::string& text, int batch = 0,
                                          bool silent = false)
    {
        TestCall c;
        c.set_text(text);
        c.set_batch(batch);
        c.set_silent(silent);
        return call(c);
    }

    /// Runs \p task on the executor thread, as a reply continuation runs.
    void post(std::function<void()> task) { m_executor.submit(std::move(task)); }

    /// The threads on which continuations ran.
    std::set<std::thread::id> continuationThreads()
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        return m_threads;
    }

private:
    void noteThread()
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        m_threads.insert(std::this_thread::get_id());
    }

    std::mutex m_threadsMutex;
    std::set<std::thread::id> m_threads;
    bool m_decodeWhereTheReplyArrives = false;
};

/// The blocking client interface of the test service.
class TestSync : public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    virtual std::string call(const std::string& text) = 0;
};

/// The blocking client, built on the bindings' blocking template.
class TestSyncClient : public vexa::nimbe::binding::SyncClient<TestSync, TestClient>
{
public:
    using SyncClient::SyncClient;
    std::string call(const std::string& text) override { return await(m_delegate.call(text)); }
};

} // namespace rrtest

#endif // NIMBE_TEST_RR_TESTCLIENT_HPP
