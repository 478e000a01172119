// Configuration tree nodes and documents.
#include <sstream>

#include <gtest/gtest.h>

#include <dorsk/DorskConfigDocument.hpp>

using namespace vexa::configng;

namespace {

// Feeds the text to the stream loader, so that each test can state its input beside what it
// expects from it. The tests keep the returned document in a local for as long as they use
// references into its tree.
std::unique_ptr<DorskConfigDocument> Parse(const std::string& text)
{
    std::istringstream in(text);
    return DorskConfigClient::LoadStream(in, "");
}

TEST(ConfigNodes, MemberAccessExistenceAndErrors)
{
    auto doc = Parse("app:\n  cfg.procname: skopanimbe\n  list: [1, 2]\n");
    auto& app = doc->Instances()["app"];
    EXPECT_EQ(app["cfg.procname"].As<std::string>(), "skopanimbe");
    EXPECT_TRUE(app.Has("list"));
    // The dot in cfg.procname is part of one key and not a path: Has looks for the whole member
    // name, so the first half alone is not found.
    EXPECT_FALSE(app.Has("cfg"));
    try {
        app["missing"];
        FAIL();
    } catch (const DorskConfigNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Member missing not defined in node app");
    }
    // The failed lookup of missing above must not have added a member, as operator[] of a std::map
    // would: the two keys cfg.procname and list are still all there is.
    EXPECT_EQ(app.GetSize(), 2u);
    auto& scalar = app["cfg.procname"];
    try {
        scalar[""];
        FAIL();
    } catch (const DorskConfigTypeError& e) {
        EXPECT_STREQ(e.what(), "Member access by name not supported on non map nodes");
    }
    EXPECT_THROW(app["list"]["x"], DorskConfigTypeError);
    try {
        scalar.Has("x");
        FAIL();
    } catch (const DorskConfigTypeError& e) {
        EXPECT_STREQ(e.what(), "Member existence by name is supported only on MAP nodes");
    }
    EXPECT_FALSE(DorskConfigInstanceNode::MakeMap("m").Has("x"));
}

TEST(ConfigNodes, DefaultMadeNodeIsUndefinedWithUnknownOriginAndInitialisedBase)
{
    DorskConfigInstanceNode node;
    EXPECT_EQ(node.GetKind(), DorskConfigNodeKind::UNDEFINED);
    EXPECT_EQ(node.GetName(), "");
    EXPECT_EQ(node.GetSourceElementTag(), "");
    EXPECT_EQ(node.GetSourceContentTag(), "");
    EXPECT_EQ(node.GetOrigin().source, "");
    EXPECT_EQ(node.GetOrigin().line, -1);
    EXPECT_EQ(node.GetOrigin().column, -1);
    EXPECT_EQ(node.m_source.document, "");
    EXPECT_TRUE(node.m_metadata.m_data_type);
    EXPECT_TRUE(node.m_metadata.m_properties);
    EXPECT_THROW(node.Assign(std::string("x")), DorskConfigValueError);
}

TEST(ConfigNodes, ConversionAndAssignment)
{
    auto doc = Parse("app:\n  key: value\n  empty:\n");
    auto& app = doc->Instances()["app"];
    app["key"].Assign(std::string("other"));
    // Copies share the node.
    DorskConfigInstanceNode copy = app["key"];
    EXPECT_EQ(copy.As<std::string>(), "other");
    EXPECT_EQ(app["empty"].As<std::string>(), "");
    try {
        app.As<std::string>();
        FAIL();
    } catch (const DorskConfigValueError& e) {
        const std::string text = e.what();
        // Only the start and a later part of the message are compared, because the spelled-out
        // type name after std:: differs between standard libraries.
        EXPECT_EQ(text.find("Data type conversion to std::"), 0u) << text;
        EXPECT_NE(text.find(" for node app failed, reason: disallowed by converter"), std::string::npos) << text;
    }
    DorskConfigInstanceNode undefined;
    try {
        undefined.Assign(std::string("x"));
        FAIL();
    } catch (const DorskConfigValueError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("Could not assign value of type std::"), 0u) << text;
        EXPECT_NE(text.find(", reason: disallowed by converter"), std::string::npos);
    }
    EXPECT_THROW(app["key"].GetMapValue(), DorskConfigTypeError);
}

TEST(ConfigNodes, DepthFirstWalkWithPathNames)
{
    auto doc = Parse("a: 1\nb: [x, y]\nc:\n  d: 2\n");
    std::vector<std::string> paths;
    for (auto it = doc->Instances().begin(); it != doc->Instances().end(); ++it) {
        paths.push_back((*it).first);
    }
    // A parent comes before its children, and each path is built from its parent's: the root is
    // empty, b gives b[0] and b[1] for its list items, and c gives c.d for its member.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "b", "b[0]", "b[1]", "c", "c.d"}));

    auto scalar = DorskConfigInstanceNode::MakeScalar("s", "v");
    DorskConfigNodeRecursiveIterator it(&scalar, "r");
    EXPECT_EQ((*it).first, "r");
    ++it;
    // A default-made iterator is the end: one step past the only node reaches it, and reading
    // there throws.
    EXPECT_EQ(it, DorskConfigNodeRecursiveIterator());
    try {
        *it;
        FAIL();
    } catch (const DorskConfigIterationError& e) {
        EXPECT_STREQ(e.what(), "Iteration error A");
    }
}

TEST(ConfigNodes, WalkStopsAtAnUndefinedNode)
{
    auto root = DorskConfigInstanceNode::MakeMap("root");
    root.Set("u", DorskConfigInstanceNode());
    DorskConfigNodeRecursiveIterator it(&root, "");
    ++it;
    EXPECT_EQ((*it).first, "u");
    try {
        ++it;
        FAIL();
    } catch (const DorskConfigIterationError& e) {
        EXPECT_STREQ(e.what(), "Iteration error C");
    }
    // The step that threw has not moved the iterator, so it still names the undefined node.
    EXPECT_EQ((*it).first, "u");
}

TEST(ConfigDocuments, BadInputIsAClearError)
{
    EXPECT_THROW(Parse("app: [unclosed\n"), DorskConfigError);
    // Well-formed YAML is not enough: a document whose top level is a list is refused as well.
    EXPECT_THROW(Parse("- a\n- b\n"), DorskConfigError);
    EXPECT_THROW(DorskConfigClient::Load("/nonexistent/config.yaml"), DorskConfigError);
}

} // namespace
