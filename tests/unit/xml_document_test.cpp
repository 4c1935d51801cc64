/*
 * Tests the XML layer: how VariantToInteger turns node text into int32, with separate refusals for
 * non-numbers and overflow. It then checks how TXMLDocument reads files in several encodings into
 * a node tree, and the exact messages of EDOMParseError and EDOMException. A document opens by
 * setting FileName and then SetActive(true). ChildNodes throws EXMLDocError while the document is
 * closed, and a failed open leaves it closed so a later open starts afresh.
 */
#include "XmlDocument.h"

#include "Exceptions.h"
#include "pipeline_test_env.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>

#include <filesystem>
#include <limits>

#include <sys/stat.h>

namespace {

// --- Integer conversion of node values ----------------------------------------

enum class Refusal { None, NotInteger, Overflow };

struct ConversionCase {
    const char* text;
    std::int32_t value;
    Refusal refusal;
};

// Makes gtest print the input text in failure output rather than the struct's raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VariantToIntegerTable : public testing::TestWithParam<ConversionCase> {};

// Refusal rows check both the exception type and the exact message, which names String as the
// source type.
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

// ASCII blanks around the number are trimmed and a sign is allowed before decimal digits. The hex
// prefixes $, x, X, 0x and 0X take up to eight digits, so $FFFFFFFF wraps to -1 while a ninth
// digit overflows. Any stray character makes the text not an integer, even where the digits alone
// would overflow, as 99999999999x and $1000000000000G show.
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

// nullopt, a null node value, is refused with source type Null rather than converted to 0.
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
    // Fixtures sit in the xml subdirectory under VK_FIXTURES.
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

    // Navigation goes Config, then Options, whose two children hold 17 and 305 in every encoding.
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
    // NodeName keeps the v: prefix, while FindNode matched the local name Config.
    EXPECT_EQ(root->NodeName(), "v:Config");
    EXPECT_EQ(root->LocalName(), "Config");
    EXPECT_EQ(root->NamespaceURI(), "urn:velkaran");

    const XMLNodeList nodes = root->ChildNodes();
    // An element holding only text gives that text, blanks included, as its value; an empty
    // element gives nullopt. Other node kinds carry fixed names such as #comment, and the blank
    // CDATA section is kept even though blank text is dropped.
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
    // Indexing one past the end throws instead of reading beyond the list.
    EXPECT_THROW(nodes[nodes.Count()], EXMLDocError);

    // A lookup under a namespaced parent wants the same namespace.
    EXPECT_TRUE(root->ChildNodes().FindNode("text"));
    // other sits under the o: prefix, a different namespace from its parent's, so the lookup finds
    // nothing.
    EXPECT_FALSE(root->ChildNodes().FindNode("other"));
}

TEST(XMLDocument, ClosedDocumentHasNoNodes)
{
    TXMLDocument document;
    EXPECT_FALSE(document.Active());
    // Before any open there is no tree to return.
    EXPECT_THROW(document.ChildNodes(), EXMLDocError);

    document.FileName = fixture("no-such-file.xml");
    // A missing file surfaces as a parse error, and the document stays closed.
    EXPECT_THROW(document.SetActive(true), EDOMParseError);
    EXPECT_FALSE(document.Active());
    EXPECT_THROW(document.ChildNodes(), EXMLDocError);
}

// The message of the EDOMParseError that opening `fileName` raises; the
// document must stay closed.
std::string ParseErrorOf(const char* fileName)
{
    // ADD_FAILURE rather than FAIL, because this helper returns a value and must carry on to the
    // checks below.
    TXMLDocument document;
    document.FileName = fileName;
    std::string message;
    try {
        document.SetActive(true);
        ADD_FAILURE() << "accepted";
    } catch (const EDOMParseError& e) {
        message = e.Message();
    }
    EXPECT_FALSE(document.Active());
    return message;
}

// --- Files refused before a byte is read ------------------------------------------

struct RefusedFile {
    const char* name;
    void (*make)(const char* path);
    const char* reason;
};

void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

class RefusedUnread : public testing::TestWithParam<RefusedFile> {};

// A FIFO without a writer would hold the open for good, /dev/zero would be read
// up to the memory's end; each gets the error of an unreadable file at once.
TEST_P(RefusedUnread, AsAFileThatCannotBeRead)
{
    // Each case makes its file by relative name inside ScopedWorkDir's directory.
    ScopedWorkDir dir;
    GetParam().make("Velkaran.xml");
    EXPECT_EQ(ParseErrorOf("Velkaran.xml"),
              std::string("The file cannot be read: ") + GetParam().reason + ".\r\nLine: 0\r\n");
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedUnread, testing::Values(
    RefusedFile{"Fifo", [](const char* path) { ASSERT_EQ(::mkfifo(path, 0600), 0); }, "it is not a regular file"},
    RefusedFile{"LinkToDevZero", [](const char* path) { std::filesystem::create_symlink("/dev/zero", path); },
                "it is not a regular file"},
    RefusedFile{"Directory", [](const char* path) { std::filesystem::create_directory(path); },
                "it is not a regular file"},
    // Sparse: zeros that would be a parse error of their own if they were read.
    RefusedFile{"Over64MiB",
                [](const char* path) {
                    // Writes real content first, then extends the file to 67108865 bytes, one byte
                    // over the 64 MiB limit.
                    WriteWholeFile(path, "<Config/>");
                    std::filesystem::resize_file(path, (64u << 20) + 1);
                },
                "it is larger than 64 MiB"}),
    [](const testing::TestParamInfo<RefusedFile>& info) { return std::string(info.param.name); });

// --- NUL characters ------------------------------------------------------------

struct NulCase {
    const char* name;
    std::string content;
    const char* lineAndSource;  // the message's tail after the reason
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class NulCharacter : public testing::TestWithParam<NulCase> {};

TEST_P(NulCharacter, IsAParseErrorThatSaysSo)
{
    ScopedWorkDir dir;
    WriteWholeFile("Velkaran.xml", GetParam().content);
    // Each message is the reason, then CRLF and the line number, then CRLF and the text of that
    // line up to the NUL.
    EXPECT_EQ(ParseErrorOf("Velkaran.xml"),
              std::string("The file contains a NUL character, which XML does not allow") + GetParam().lineAndSource);
}

std::string utf16le(const std::string& ascii)
{
    // FF FE is the UTF-16LE byte-order mark, and each ASCII character is followed by a zero byte.
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Places, NulCharacter, testing::Values(
    // A whole, valid document before it: the case libxml2 alone accepts.
    NulCase{"AfterTheRoot", "<Config><Options><a>17</a></Options></Config>\0garbage"s,
            "\r\nLine: 1\r\n<Config><Options><a>17</a></Options></Co"},
    NulCase{"OnALineOfItsOwn", "<Config>\n<Options/>\n</Config>\n\0\n"s, "\r\nLine: 4\r\n"},
    NulCase{"InAnEntry", "<Config><Options>\n<a>1\0" "7</a></Options></Config>"s, "\r\nLine: 2\r\n<a>1"},
    NulCase{"InAComment", "<Config><!-- a\0b --></Config>"s, "\r\nLine: 1\r\n<Config><!-- a"},
    NulCase{"AtTheStart", "\0<Config/>"s, "\r\nLine: 1\r\n"},
    NulCase{"Utf16AfterTheRoot", utf16le("<Config/>") + "\0\0g\0"s, "\r\nLine: 1\r\n<Config/>"},
    NulCase{"Windows1251AfterTheRoot",
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<Config/>\0\xC0"s, "\r\nLine: 2\r\n<Config/>"}),
    [](const testing::TestParamInfo<NulCase>& info) { return std::string(info.param.name); });

// --- A parser that cannot be created -------------------------------------------------

// Makes libxml2's next allocation fail, once, and restores its allocator.
class FailNextXmlAllocation {
public:
    // xmlMemGet saves libxml2's four allocator functions, and only malloc is replaced. The next
    // malloc returns null, later ones go to std::malloc, and the destructor puts all four back.
    FailNextXmlAllocation()
    {
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        armed = true;
        xmlMemSetup(free_, &failOnce, realloc_, strdup_);
    }
    ~FailNextXmlAllocation() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
    FailNextXmlAllocation(const FailNextXmlAllocation&) = delete;
    FailNextXmlAllocation& operator=(const FailNextXmlAllocation&) = delete;

private:
    static void* failOnce(size_t size)
    {
        if (armed) {
            armed = false;
            return nullptr;
        }
        return std::malloc(size);
    }

    // Static because failOnce has to be a plain function pointer with no object to hold state.
    static inline bool armed = false;
    xmlFreeFunc free_;
    xmlMallocFunc malloc_;
    xmlReallocFunc realloc_;
    xmlStrdupFunc strdup_;
};

TEST(XMLDocument, ParserThatCannotBeCreatedRaisesLibxml2sOwnMessage)
{
    ScopedWorkDir dir;
    WriteWholeFile("Velkaran.xml", "<Config/>");
    TXMLDocument document;
    document.FileName = "Velkaran.xml";
    // The first open sets libxml2 up, so the failing allocation falls on creating the parser
    // context.
    document.SetActive(true); // libxml2 set up before the allocation fails
    document.SetActive(false);
    try {
        const FailNextXmlAllocation fail;
        document.SetActive(true);
        FAIL() << "opened";
    } catch (const EDOMParseError& e) {
        // EDOMParseError is tried first, so a parse error counts as a failure rather than reaching
        // the general EDOMException handler.
        FAIL() << "a parse error: " << e.Message();
    } catch (const EDOMException& e) {
        EXPECT_EQ(e.Message(), "Memory allocation failed : cannot allocate parser context");
    }
    EXPECT_FALSE(document.Active());

    // The allocator is restored when the try block ends, so this open must succeed.
    document.SetActive(true);
    EXPECT_TRUE(document.Active()) << "the next opening starts afresh";
}

} // namespace
