// The online-database adapter's write templates on a private store: creation, the cache, a
// point made by someone else, and how failures are reported.
#include "tirelTestSupport.hpp"

#include "TirelFixture.hpp"

#include <fenno/dorsk/tirelAdapterSet.hpp>
#include <tirel/DorskTirel.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using fenno::dorsk::TirelAdapter;
using vexa::tirel::DorskTirelFactory;
using vexa::tirel::DorskTirelUtil;

/// An adapter whose database is never reachable.
class UnreachableAdapter : public TirelAdapter
{
public:
    // Does nothing, so the adapter is left without a client and Set has to report that.
    void Connect() override {}
};

class TirelAdapterSet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        skopatest::UseFreshStore();
        m_key = "dorsk.tirel:" + dorsktest::UniquePath("adapter/key");
        // Connected after the fresh store is in place, so that the adapter works on that store.
        m_adapter.Connect();
    }

    std::shared_ptr<vexa::tirel::DorskTirelDpValue<std::string>> Stored() const
    {
        // Goes through the factory and not the adapter's cache, so the checks do not rely on what
        // the adapter remembers.
        return DorskTirelFactory::GetInstance()
            ->GetDataPoint<std::string>(network::uri(m_key))
            ->ReadValue(false);
    }

    std::string m_key;
    TirelAdapter m_adapter;
};

TEST_F(TirelAdapterSet, CreatesThePointWithTheValueAndWritesLaterValuesThroughTheCache)
{
    m_adapter.Set<std::string>(m_key, "first");
    EXPECT_EQ(Stored()->GetValue(), "first");
    ASSERT_EQ(m_adapter.GetCache().size(), 1u);
    // Kept for the last check: an equal entry after the second Set means the cached point was used
    // again, not replaced.
    const auto cached = m_adapter.GetCache().at(m_key);
    const auto before = DorskTirelUtil::Now();
    m_adapter.Set<std::string>(m_key, "second");
    EXPECT_EQ(Stored()->GetValue(), "second");
    // At least, not later than: the clock may not have moved on between the two calls.
    EXPECT_GE(Stored()->GetTimestamp(), before);
    ASSERT_EQ(m_adapter.GetCache().size(), 1u);
    EXPECT_EQ(m_adapter.GetCache().at(m_key), cached);
}

TEST_F(TirelAdapterSet, WritesAPointThatAnotherMadeWithTheCurrentTime)
{
    // Made behind the adapter's back, so its cache is empty and Set has to find the existing point
    // instead of creating one.
    DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::string>(network::uri(m_key),
                                                                          "theirs");
    const auto before = DorskTirelUtil::Now();
    m_adapter.Set<std::string>(m_key, "ours");
    EXPECT_EQ(Stored()->GetValue(), "ours");
    EXPECT_GE(Stored()->GetTimestamp(), before);
    EXPECT_EQ(m_adapter.GetCache().size(), 1u);
}

TEST_F(TirelAdapterSet, WithoutAClientReportsWhatItDidNotWrite)
{
    UnreachableAdapter adapter;
    try {
        adapter.Set<std::string>(m_key, "lost");
        FAIL() << "a write without a client passed for a success";
    } catch (const fenno::Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No online-database client: " + m_key + " was not written");
        EXPECT_EQ(e.GetFunctionName(), "Set");
        EXPECT_EQ(e.GetFileName(), "tirelAdapterSet.hpp");
    }
    // The failed write must not leave an entry behind that a later Set would take for a usable
    // point.
    EXPECT_TRUE(adapter.GetCache().empty());
}

struct SetFailure
{
    const char* name;
    // Gets the key by reference, because a case may replace it with one of its own.
    std::function<void(TirelAdapter&, std::string& key)> prepare;
    // The line of tirelAdapterSet.hpp that the exception must report. It tells the path through
    // Set apart, and must be updated here when lines in that header move.
    int line;
    std::function<std::string(const std::string& key)> what;
    // Tells whether the nested exception has the expected dynamic type.
    std::function<bool(const std::exception&)> cause;
};

void PrintTo(const SetFailure& c, std::ostream* out)
{
    *out << c.name;
}

class SetFailures : public TirelAdapterSet, public ::testing::WithParamInterface<SetFailure>
{
protected:
    // One case switches writing off through a static setting that would outlast the test.
    // Switching it on here works even when that test fails halfway.
    void TearDown() override { vexa::tirel::DorskTirelGlobal::SetWriteEnabled(true); }
};

TEST_P(SetFailures, AreFrameworkExceptionsOverTheirCause)
{
    const SetFailure& c = GetParam();
    std::string key = m_key;
    c.prepare(m_adapter, key);
    try {
        m_adapter.Set<std::string>(key, "value");
        FAIL() << "the write passed";
    } catch (const fenno::Exception& e) {
        // The text is built from the key as `prepare` left it, not from m_key.
        EXPECT_EQ(std::string(e.what()), c.what(key));
        EXPECT_EQ(e.GetLineNumber(), c.line);
        EXPECT_EQ(e.GetFunctionName(), "Set");
        EXPECT_EQ(e.GetFileName(), "tirelAdapterSet.hpp");
        EXPECT_EQ(e.GetClassName(), "fenno::Exception");
        EXPECT_EQ(e.GetExceptionStack(), std::vector<std::string>{"fenno::Exception"});
        try {
            // Throws the nested cause if there is one and otherwise just returns, so reaching the
            // next line means that the cause was lost.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause nested";
        } catch (const std::exception& cause) {
            EXPECT_TRUE(c.cause(cause)) << cause.what();
            // The outer exception carries its cause's text unchanged, so both are held against the
            // same string.
            EXPECT_EQ(std::string(cause.what()), c.what(key));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TirelAdapter, SetFailures,
    ::testing::Values(
        SetFailure{"PointOfAnotherType",
                   [](TirelAdapter&, std::string& key) {
                       // The point already exists with double values, so writing a string finds it
                       // but cannot use it.
                       DorskTirelFactory::GetInstance()->CreateDataPoint<double>(network::uri(key),
                                                                                 "DefaultDouble");
                   },
                   394,
                   [](const std::string& key) { return "Invalid data point type for uri:" + key; },
                   [](const std::exception& e) {
                       return dynamic_cast<const vexa::tirel::DorskTirelException*>(&e) != nullptr;
                   }},
        SetFailure{"KeyThatIsNoUri",
                   [](TirelAdapter&, std::string& key) { key = "dorsk tirel:/x"; }, 394,
                   [](const std::string&) {
                       return std::string("invalid URI 'dorsk tirel:/x': leftover");
                   },
                   [](const std::exception& e) {
                       return dynamic_cast<const network::uri_syntax_error*>(&e) != nullptr;
                   }},
        SetFailure{"WriteThroughTheCacheRefused",
                   [](TirelAdapter& adapter, std::string& key) {
                       adapter.Set<std::string>(key, "first");
                       vexa::tirel::DorskTirelGlobal::SetWriteEnabled(false);
                   },
                   401,
                   [](const std::string&) {
                       // Taken from a fresh exception, so the library's wording is not repeated
                       // here.
                       return std::string(vexa::tirel::DorskTirelWriteDisabledException().what());
                   },
                   [](const std::exception& e) {
                       return dynamic_cast<const vexa::tirel::DorskTirelWriteDisabledException*>(
                                  &e) != nullptr;
                   }}),
    [](const ::testing::TestParamInfo<SetFailure>& p) { return p.param.name; });

} // namespace
