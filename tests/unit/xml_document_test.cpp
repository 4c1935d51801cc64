#include "XmlDocument.h"

#include "Exceptions.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// --- Integer conversion of node values ----------------------------------------

enum class Refusal { None, NotInteger, Overflow };

struct ConversionCase {
    const char* text;
    std::int32_t value;
    Refusal refusal;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VariantToIntegerTable : public testing::TestWithParam<ConversionCase> {};

TEST_P(VariantToIntegerTable, Converts)
{
    const ConversionCase& c = GetParam();
    switch (c.refusal) {
    case Refusal::None:
        EXPECT_EQ(VariantToInteger(std::string(c.text)), c.value);
        break;
    case Refusal::NotInteger:
        try {
            VariantToInteger(std::string(c.text));
            FAIL() << "accepted";
        } catch (const EVariantTypeCastError& e) {
            EXPECT_EQ(e.Message(), "Could not convert variant of type (String) into type (Integer)");
        }
        break;
    case Refusal::Overflow:
        try {
            VariantToInteger(std::string(c.text));
            FAIL() << "accepted";
        } catch (const EVariantOverflowError& e) {
            EXPECT_EQ(e.Message(), "Overflow while converting variant of type (String) into type (Integer)");
        }
        break;
    }
}

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(Texts, VariantToIntegerTable, testing::Values(
    ConversionCase{"17", 17, Refusal::None},
    ConversionCase{"+17", 17, Refusal::None},
    ConversionCase{"-3", -3, Refusal::None},
    ConversionCase{"007", 7, Refusal::None},
    ConversionCase{" 17 ", 17, Refusal::None},
    ConversionCase{"\t\r\n17\n", 17, Refusal::None},
    ConversionCase{"0", 0, Refusal::None},
    ConversionCase{"-0", 0, Refusal::None},
    ConversionCase{"2147483647", kMax, Refusal::None},
    ConversionCase{"-2147483648", kMin, Refusal::None},
    ConversionCase{"00000000000000000000017", 17, Refusal::None},
    ConversionCase{"$ff", 255, Refusal::None},
    ConversionCase{"xFF", 255, Refusal::None},
    ConversionCase{"X1f", 31, Refusal::None},
    ConversionCase{"0x10", 16, Refusal::None},
    ConversionCase{"0X10", 16, Refusal::None},
    ConversionCase{" $10 ", 16, Refusal::None},
    ConversionCase{"$FFFFFFFF", -1, Refusal::None},
    ConversionCase{"2147483648", 0, Refusal::Overflow},
    ConversionCase{"-2147483649", 0, Refusal::Overflow},
    ConversionCase{"99999999999999999999999", 0, Refusal::Overflow},
    ConversionCase{"$100000000", 0, Refusal::Overflow},
    ConversionCase{"abc", 0, Refusal::NotInteger},
    ConversionCase{" ", 0, Refusal::NotInteger},
    ConversionCase{"+", 0, Refusal::NotInteger},
    ConversionCase{"--1", 0, Refusal::NotInteger},
    ConversionCase{"1 7", 0, Refusal::NotInteger},
    ConversionCase{"17a", 0, Refusal::NotInteger},
    ConversionCase{"17.0", 0, Refusal::NotInteger},
    ConversionCase{"1,000", 0, Refusal::NotInteger},
    ConversionCase{"$", 0, Refusal::NotInteger},
    ConversionCase{"0x", 0, Refusal::NotInteger},
    ConversionCase{"-$10", 0, Refusal::NotInteger},
    ConversionCase{"$1G", 0, Refusal::NotInteger},
    ConversionCase{"$1000000000000G", 0, Refusal::NotInteger},
    ConversionCase{"99999999999x", 0, Refusal::NotInteger},
    ConversionCase{"\xC2\xA0" "17", 0, Refusal::NotInteger},  // no-break space is no blank
    ConversionCase{"\xEF\xBC\x91\xEF\xBC\x97", 0, Refusal::NotInteger}));  // full-width digits

TEST(VariantToInteger, RefusesNull)
{
    try {
        VariantToInteger(std::nullopt);
        FAIL() << "accepted";
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (Integer)");
    }
}

// --- Documents ----------------------------------------------------------------

std::string fixture(const char* name)
{
    return std::string(VK_FIXTURES) + "/xml/" + name;
}

class EncodedFiles : public testing::TestWithParam<const char*> {};

// The names come out as UTF-8 whatever the file's encoding.
TEST_P(EncodedFiles, ReadAsUtf8)
{
    TXMLDocument document;
    document.FileName = fixture(GetParam());
    document.SetActive(true);
    ASSERT_TRUE(document.Active());

    const auto config = document.ChildNodes().FindNode("Config");
    ASSERT_TRUE(config);
    const auto options = config->ChildNodes().FindNode("Options");
    ASSERT_TRUE(options);
    const XMLNodeList entries = options->ChildNodes();
    ASSERT_EQ(entries.Count(), 2);
    EXPECT_EQ(entries[0].NodeName(), "Терминал");
    EXPECT_EQ(entries[0].NodeValue(), "17");
    EXPECT_EQ(entries[1].NodeValue(), "305");

    document.SetActive(false);
    EXPECT_FALSE(document.Active());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EncodedFiles,
                         testing::Values("windows-1251.xml", "utf-16le.xml", "utf-16be.xml", "utf-8-bom.xml"));

TEST(XMLDocument, NodeKindsNamesAndValues)
{
    TXMLDocument document;
    document.FileName = fixture("node-kinds.xml");
    document.SetActive(true);

    const XMLNodeList top = document.ChildNodes();
    ASSERT_EQ(top.Count(), 2) << "DOCTYPE is no node, blank text is dropped";
    EXPECT_EQ(top[0].NodeType(), XMLNode::Kind::Comment);

    const auto root = top.FindNode("Config");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->NodeName(), "v:Config");
    EXPECT_EQ(root->LocalName(), "Config");
    EXPECT_EQ(root->NamespaceURI(), "urn:velkaran");

    const XMLNodeList nodes = root->ChildNodes();
    struct Expected { XMLNode::Kind kind; const char* name; XMLNodeValue value; };
    const Expected expected[] = {
        {XMLNode::Kind::Element, "v:empty", std::nullopt},
        {XMLNode::Kind::Element, "v:text", " 1 "},
        {XMLNode::Kind::Comment, "#comment", " 2 "},
        {XMLNode::Kind::ProcessingInstruction, "pi", "3"},
        {XMLNode::Kind::CData, "#cdata-section", "  "},
        {XMLNode::Kind::Text, "#text", "4"},
        {XMLNode::Kind::Element, "v:escaped", "<5>"},
        {XMLNode::Kind::Element, "v:withAttribute", std::nullopt},
        {XMLNode::Kind::Element, "o:other", std::nullopt},
    };
    ASSERT_EQ(nodes.Count(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < nodes.Count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i].NodeType(), expected[i].kind);
        EXPECT_EQ(nodes[i].NodeName(), expected[i].name);
        EXPECT_EQ(nodes[i].NodeValue(), expected[i].value);
    }
    EXPECT_THROW(nodes[nodes.Count()], EXMLDocError);

    // A lookup under a namespaced parent wants the same namespace.
    EXPECT_TRUE(root->ChildNodes().FindNode("text"));
    EXPECT_FALSE(root->ChildNodes().FindNode("other"));
}

TEST(XMLDocument, ClosedDocumentHasNoNodes)
{
    TXMLDocument document;
    EXPECT_FALSE(document.Active());
    EXPECT_THROW(document.ChildNodes(), EXMLDocError);

    document.FileName = fixture("no-such-file.xml");
    EXPECT_THROW(document.SetActive(true), EDOMParseError);
    EXPECT_FALSE(document.Active());
    EXPECT_THROW(document.ChildNodes(), EXMLDocError);
}

} // namespace
