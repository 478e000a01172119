// The data context on a private store: the configuration mirror it writes when it is built,
// how a failed mirror is reported, and the status publisher.
#include "dataContext.hpp"

#include "skeleton/config.hpp"
#include "tirelInterface.hpp"
#include "tirelTestSupport.hpp"

#include "skopa/testsupport/LogCapture.hpp"

#include "TirelFixture.hpp"
#include "configCases.hpp"

#include <tirel/DorskTirel.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using quorin::skopa::Config;
using quorin::skopa::DataContext;
using quorin::skopa::TirelInterface;
using vexa::tirel::DorskTirelFactory;
using vexa::tirel::DorskTirelUtil;

// The seven keys with the server's defaults, in key order.
const auto kDefaults = quorin::skopa::test::DefaultParams();

// Connecting does nothing, so the adapter is left without a client and the mirror meets that state
// when it writes.
class UnreachableAdapter : public fenno::dorsk::TirelAdapter
{
public:
    void Connect() override {}
};

class DataContextTest : public ::testing::Test
{
protected:
    // The store comes first because its folder becomes the working folder, and the change of
    // folder comes before Config, which writes its log file there.
    void SetUp() override
    {
        const auto db = skopatest::UseFreshStore();
        // The configuration writes its default log file into the working folder.
        m_previous_dir = std::filesystem::current_path();
        std::filesystem::current_path(std::filesystem::path(db).parent_path());
        m_config = std::make_unique<Config>();
        // A path of its own keeps the keys of one test apart from those of another. The closing
        // slash lets a key be appended directly.
        m_prefix = "dorsk.tirel:" + dorsktest::UniquePath("ctx") + "/";
    }
    // Releases in the reverse order of Build, and before the working folder is restored.
    void TearDown() override
    {
        m_context.reset();
        m_tirel.reset();
        std::filesystem::current_path(m_previous_dir);
    }

    // Connect is virtual, so a test chooses through the adapter it passes whether there is a
    // client. Building the context already writes the mirror, so log captures and prepared data
    // points must be in place before this call.
    void Build(fenno::dorsk::TirelAdapter& adapter)
    {
        adapter.Connect();
        m_tirel = std::make_unique<TirelInterface>(m_prefix, adapter);
        m_context = std::make_unique<DataContext>(*m_config, *m_tirel);
    }

    // Reads through the factory and not through the context, so a test sees what the store holds.
    std::shared_ptr<vexa::tirel::DorskTirelDpValue<std::string>> Stored(const std::string& key)
    {
        return DorskTirelFactory::GetInstance()
            ->GetDataPoint<std::string>(network::uri(m_prefix + key))
            ->ReadValue(false);
    }
    // Only the undefined-point exception counts as absence; another error leaves the method and
    // fails the test.
    bool Exists(const std::string& key)
    {
        try {
            DorskTirelFactory::GetInstance()->GetDataPoint<std::string>(
                network::uri(m_prefix + key));
            return true;
        } catch (const vexa::tirel::DorskTirelDpUndefinedException&) {
            return false;
        }
    }

    std::filesystem::path m_previous_dir;
    std::unique_ptr<Config> m_config;
    std::string m_prefix;
    fenno::dorsk::TirelAdapter m_adapter;
    std::unique_ptr<TirelInterface> m_tirel;
    std::unique_ptr<DataContext> m_context;
};

TEST_F(DataContextTest, BuildingItMirrorsTheSevenKeysAndASecondMirrorUsesTheCache)
{
    // Taken before the build, so a timestamp at or after it shows that this build wrote the key.
    const auto before = DorskTirelUtil::Now();
    Build(m_adapter);
    for (const auto& [key, value] : kDefaults) {
        EXPECT_EQ(Stored(key)->GetValue(), value) << key;
        EXPECT_GE(Stored(key)->GetTimestamp(), before) << key;
    }
    const auto cache = m_adapter.GetCache();
    // One cache entry for each mirrored key, seven in all.
    ASSERT_EQ(cache.size(), kDefaults.size());

    m_config->SetParam<std::string>("cfg/log/level", "DEBUG");
    m_context->UpdateDb();
    EXPECT_EQ(Stored("cfg/log/level")->GetValue(), "DEBUG");
    // The second mirror changed a value in the store but left the cache as it was: it neither
    // added nor replaced an entry.
    EXPECT_EQ(m_adapter.GetCache(), cache);
}

TEST_F(DataContextTest, AnUnreachableDatabaseIsOneErrorAndTheStartGoesOn)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    UnreachableAdapter adapter;
    ASSERT_NO_THROW(Build(adapter));
    // The whole list is compared, so the first key must be the only one reported: the mirror stops
    // there and does not repeat the error for the other six.
    EXPECT_EQ(log.matching("ERROR "),
              std::vector<std::string>{"ERROR No online-database client: " + m_prefix +
                                       "cfg/procname was not written"});
    EXPECT_FALSE(Exists("cfg/procname"));
}

TEST_F(DataContextTest, AFailedWriteIsOneErrorAndTheKeysBeforeItStay)
{
    // The key exists as a double before the mirror runs, so writing the level as a string fails on
    // the type.
    DorskTirelFactory::GetInstance()->CreateDataPoint<double>(
        network::uri(m_prefix + "cfg/log/level"), "DefaultDouble");
    skopa::testsupport::LogCapture log("skopanimbe");
    ASSERT_NO_THROW(Build(m_adapter));
    EXPECT_EQ(log.matching("ERROR "),
              std::vector<std::string>{"ERROR Invalid data point type for uri:" + m_prefix +
                                       "cfg/log/level"});
    // The mirror does not follow key order: the process name and file name are written before the
    // log level. The properties come after it and are never reached.
    EXPECT_EQ(Stored("cfg/procname")->GetValue(), "skopanimbe");
    EXPECT_EQ(Stored("cfg/filename")->GetValue(), "config/skopanimbe/config.yaml");
    EXPECT_FALSE(Exists("cfg/log/properties"));
}

TEST_F(DataContextTest, TheStatusPublisherWritesEveryStateWithTheTimeOfTheChange)
{
    Build(m_adapter);
    auto publish = quorin::skopa::MakeStatusPublisher(*m_context);
    publish("Off");
    // Taken between the two changes, so the lower bound below rules out the time of the first one.
    const auto before = DorskTirelUtil::Now();
    publish("On::Idle");
    const auto after = DorskTirelUtil::Now();
    // Both objects are gone before the read, so the last state must have reached the store by
    // then. The publisher was made from the context and is not called after this.
    m_context.reset();
    m_tirel.reset();
    auto stored = Stored("ctr/status");
    EXPECT_EQ(stored->GetValue(), "On::Idle");
    EXPECT_GE(stored->GetTimestamp(), before);
    // The upper bound was taken right after the call, so the stored time belongs to the change and
    // not to a later moment of writing.
    EXPECT_LE(stored->GetTimestamp(), after);
}

} // namespace
