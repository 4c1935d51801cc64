/*
 * Exercises IsTerminalKnown, which loads Velkaran.xml from the working directory into the given
 * TXMLDocument and reports whether an entry under Config's Options holds the ID, throwing when the
 * file or an entry cannot be read. Each test works in a fresh temporary working directory and
 * writes or copies the file there; check turns every result or exception into an Outcome, so one
 * table covers layout, number parsing, walk order, node kinds, namespaces, unreadable files and
 * encodings. The remaining tests cover rereading, leaving the file untouched, external entities
 * and parse error messages.
 */
#include "KnownTerminals.h"

#include "Exceptions.h"
#include "XmlDocument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A fresh temporary directory as the working directory, restored and removed
// again when the guard goes.
class TempWorkingDir {
public:
    // Records the old working directory first, so the destructor can return to it.
    TempWorkingDir()
        : previous_(fs::current_path())
    {
        std::string pattern = (fs::temp_directory_path() / "vk-known-terminals-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so it needs the string's writable buffer; on
        // failure the pattern is left unused.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        fs::current_path(dir_);
    }
    // The error_code overloads keep the destructor from throwing, and leaving the directory before
    // removing it keeps the process out of a deleted directory.
    ~TempWorkingDir()
    {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
        fs::remove_all(dir_, ignored);
    }
    // Copies are deleted, as two guards would both restore and remove the same directory.
    TempWorkingDir(const TempWorkingDir&) = delete;
    TempWorkingDir& operator=(const TempWorkingDir&) = delete;

    const fs::path& path() const { return dir_; }

private:
    fs::path previous_;
    fs::path dir_;
};

// Truncates, so a rewrite fully replaces older content; the ASSERT ends only this helper, not the
// calling test.
void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const fs::path& path)
{
    // Binary mode keeps CR bytes, so content compares byte for byte; a missing file gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Outcome { Known, Unknown, ParseError, NotSingleTextNode, NullCast, StringCast, Overflow };

// Indexes names by the enumerator's value, so the array must follow the enum's order.
void PrintTo(Outcome outcome, std::ostream* os)
{
    static const char* const names[] = {"Known", "Unknown", "ParseError", "NotSingleTextNode",
                                        "NullCast", "StringCast", "Overflow"};
    *os << names[static_cast<int>(outcome)];
}

const char* const kNullCast = "Could not convert variant of type (Null) into type (Integer)";
const char* const kStringCast = "Could not convert variant of type (String) into type (Integer)";
const char* const kOverflow = "Overflow while converting variant of type (String) into type (Integer)";

// Runs the check and names its outcome; an exception's message must be the
// one that goes with its class.
Outcome check(TXMLDocument& document, std::int32_t id)
{
    try {
        return IsTerminalKnown(document, id) ? Outcome::Known : Outcome::Unknown;
    } catch (const EDOMParseError&) {
        return Outcome::ParseError;
    } catch (const EXMLDocError& e) {
        EXPECT_EQ(e.Message(), "Element does not contain a single text node");
        return Outcome::NotSingleTextNode;
    } catch (const EVariantTypeCastError& e) {
        // A cast error that is not the Null one must carry the String message; any other exception
        // type leaves check and fails the test.
        if (e.Message() == kNullCast)
            return Outcome::NullCast;
        EXPECT_EQ(e.Message(), kStringCast);
        return Outcome::StringCast;
    } catch (const EVariantOverflowError& e) {
        EXPECT_EQ(e.Message(), kOverflow);
        return Outcome::Overflow;
    }
}

std::string options(const std::string& entries)
{
    return "<Config><Options>" + entries + "</Options></Config>";
}

struct Case {
    const char* name;
    std::string xml;  // file content, or "@name" for tests/fixtures/xml/name
    std::int32_t id;
    Outcome expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KnownTerminalsTable : public testing::TestWithParam<Case> {};

TEST_P(KnownTerminalsTable, Outcome)
{
    const Case& c = GetParam();
    TempWorkingDir dir;
    // A leading @ copies a fixture from the VK_FIXTURES directory; an empty xml writes no file,
    // which is how missing_file reaches ParseError.
    if (c.xml.starts_with('@'))
        fs::copy_file(fs::path(VK_FIXTURES) / "xml" / c.xml.substr(1), dir.path() / "Velkaran.xml");
    else if (!c.xml.empty())
        writeFile(dir.path() / "Velkaran.xml", c.xml);

    // Whatever the outcome, thrown or not, the document must end inactive and keep the relative
    // name, which resolves against the temporary working directory.
    TXMLDocument document;
    EXPECT_EQ(check(document, c.id), c.expected);
    EXPECT_FALSE(document.Active());
    EXPECT_EQ(document.FileName, "Velkaran.xml");
}

// Declaration, comment and processing instruction before the root, CRLF line ends and tab
// indentation; the indentation is not taken as an entry.
const std::string kPretty =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- known terminals -->\r\n"
    "<?editor keep?>\r\n"
    "<Config>\r\n"
    "\t<Options>\r\n"
    "\t\t<Terminal>17</Terminal>\r\n"
    "\t\t<anything note=\"9\">305</anything>\r\n"
    "\t</Options>\r\n"
    "</Config>\r\n";

// Entries parse as 32-bit integers, decimal or hex with $ or 0x, with a sign and surrounding
// blanks allowed, so -1 and 70000 parse yet match nothing when 65535 is sought, while 2147483648
// overflows. The walk stops at the first match or the first entry that fails, so a bad entry
// throws only when no match comes before it. The case name becomes the test name, so names must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(Files, KnownTerminalsTable, testing::Values(
    // Layout: indentation is no entry, entry names and attributes play no part.
    Case{"pretty_first", kPretty, 17, Outcome::Known},
    Case{"pretty_other_name", kPretty, 305, Outcome::Known},
    Case{"pretty_absent", kPretty, 18, Outcome::Unknown},
    Case{"attribute_is_no_entry", kPretty, 9, Outcome::Unknown},
    Case{"duplicate_ids", options("<a>17</a><a>17</a>"), 17, Outcome::Known},

    // Entry texts as numbers.
    Case{"leading_zeros", options("<a>007</a>"), 7, Outcome::Known},
    Case{"blanks_around", options("<a> 17 </a>"), 17, Outcome::Known},
    Case{"line_breaks_and_tabs_around", options("<a>\n\t17\r\n</a>"), 17, Outcome::Known},
    Case{"plus_sign", options("<a>+17</a>"), 17, Outcome::Known},
    Case{"hex_dollar", options("<a>$11</a>"), 17, Outcome::Known},
    Case{"hex_0x", options("<a>0x11</a>"), 17, Outcome::Known},
    Case{"out_of_range_ids_are_valid", options("<a>-1</a><a>70000</a><a>17</a>"), 17, Outcome::Known},
    Case{"out_of_range_ids_match_nothing", options("<a>-1</a><a>70000</a>"), 65535, Outcome::Unknown},
    Case{"int32_min_is_valid", options("<a>-2147483648</a>"), 17, Outcome::Unknown},
    Case{"beyond_32_bits", options("<a>2147483648</a><a>17</a>"), 17, Outcome::Overflow},
    Case{"hex_beyond_32_bits", options("<a>$100000000</a>"), 17, Outcome::Overflow},
    Case{"blank_inside_number", options("<a>1 7</a>"), 17, Outcome::StringCast},
    Case{"char_reference_digits", options("<a>&#49;&#55;</a>"), 17, Outcome::Known},

    // Order: the first match ends the walk, the first bad entry ends the check.
    Case{"match_before_bad_entry", options("<a>17</a><a>abc</a>"), 17, Outcome::Known},
    Case{"bad_entry_before_id", options("<a>17</a><a>abc</a><a>305</a>"), 305, Outcome::StringCast},
    Case{"empty_entry", options("<a/><a>17</a>"), 17, Outcome::NullCast},
    Case{"entry_of_blanks_is_empty", options("<a>  \t </a><a>17</a>"), 17, Outcome::NullCast},
    Case{"child_element", options("<a><b>17</b></a>"), 17, Outcome::NotSingleTextNode},
    Case{"child_element_after_match", options("<a>17</a><a><b>1</b></a>"), 17, Outcome::Known},
    Case{"text_and_comment", options("<a>17<!-- x --></a>"), 17, Outcome::NotSingleTextNode},
    Case{"cdata_inside_entry", options("<a><![CDATA[17]]></a>"), 17, Outcome::NotSingleTextNode},
    Case{"internal_entity_inside_entry",
         "<!DOCTYPE Config [<!ENTITY id \"17\">]>" + options("<a>&id;</a>"), 17, Outcome::NotSingleTextNode},

    // Other node kinds inside Options are entries with their own text.
    Case{"comment_entry", options("<!-- 42 -->"), 42, Outcome::Known},
    Case{"comment_with_words", options("<!-- terminal list --><a>17</a>"), 17, Outcome::StringCast},
    Case{"empty_comment", options("<!----><a>17</a>"), 17, Outcome::NullCast},
    Case{"processing_instruction_entry", options("<?id 42?>"), 42, Outcome::Known},
    Case{"cdata_entry", options("<![CDATA[ 42 ]]>"), 42, Outcome::Known},
    Case{"text_entry", options("42<a>17</a>"), 42, Outcome::Known},
    Case{"text_entry_with_words", options("ids:<a>17</a>"), 17, Outcome::StringCast},

    // Config and Options.
    Case{"root_in_other_case", "<config><Options><a>17</a></Options></config>", 17, Outcome::Unknown},
    Case{"root_prefixed", "<v:Config xmlns:v=\"urn:v\"><Options><a>17</a></Options></v:Config>", 17,
         Outcome::Unknown},
    Case{"no_options", "<Config><Terminal>17</Terminal></Config>", 17, Outcome::Unknown},
    Case{"empty_options", "<Config><Options/></Config>", 17, Outcome::Unknown},
    Case{"options_deeper_down", "<Config><Group><Options><a>17</a></Options></Group></Config>", 17,
         Outcome::Unknown},
    Case{"second_options_ignored", "<Config><Options><a>1</a></Options><Options><a>17</a></Options></Config>", 17,
         Outcome::Unknown},
    Case{"options_in_other_case_skipped", "<Config><options/><Options><a>17</a></Options></Config>", 17,
         Outcome::Known},
    Case{"prefixed_options_hides_real_one",
         "<Config xmlns:v=\"urn:v\"><v:Options><a>17</a></v:Options><Options><a>17</a></Options></Config>", 17,
         Outcome::Unknown},
    Case{"doctype_does_not_hide_config", "<!DOCTYPE Config>" + options("<a>17</a>"), 17, Outcome::Known},

    // Namespaces: Options must share the namespace of Config, URIs ignoring case.
    Case{"default_namespace", "<Config xmlns=\"urn:velkaran\"><Options><a>17</a></Options></Config>", 17,
         Outcome::Known},
    Case{"options_namespace_in_other_case",
         "<Config xmlns=\"urn:velkaran\"><Options xmlns=\"URN:Velkaran\"><a>17</a></Options></Config>", 17,
         Outcome::Known},
    Case{"options_in_other_namespace_skipped",
         "<Config xmlns=\"urn:a\"><Options xmlns=\"urn:b\"><a>1</a></Options><Options><a>17</a></Options></Config>",
         17, Outcome::Known},
    Case{"options_outside_config_namespace",
         "<Config xmlns=\"urn:a\"><Options xmlns=\"\"><a>17</a></Options></Config>", 17, Outcome::Unknown},

    // Files that cannot be read as XML.
    Case{"missing_file", "", 17, Outcome::ParseError},
    Case{"not_well_formed", "<Config><Options><a>17</a></Options>", 17, Outcome::ParseError},
    Case{"undeclared_prefix", "<Config><v:Options><a>17</a></v:Options></Config>", 17, Outcome::ParseError},
    Case{"not_xml", "17\n", 17, Outcome::ParseError},
    Case{"wrong_declared_encoding", "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?>" + options("<a>17</a>"),
         17, Outcome::ParseError},
    Case{"invalid_utf8", options("<a>17</a><!-- \xC0\xC1 -->"), 17, Outcome::ParseError},
    Case{"billion_laughs", "@billion-laughs.xml", 17, Outcome::ParseError},

    // Encodings.
    Case{"windows_1251", "@windows-1251.xml", 305, Outcome::Known},
    Case{"utf16_le", "@utf-16le.xml", 305, Outcome::Known},
    Case{"utf16_be", "@utf-16be.xml", 305, Outcome::Known},
    Case{"utf8_bom", "@utf-8-bom.xml", 305, Outcome::Known}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One TXMLDocument serves every call, and each call reads the file anew, so edits between calls
// change the answer.
TEST(KnownTerminals, FileIsReadAgainOnEveryCall)
{
    TempWorkingDir dir;
    TXMLDocument document;
    writeFile("Velkaran.xml", options("<a>17</a>"));
    EXPECT_FALSE(IsTerminalKnown(document, 305));

    writeFile("Velkaran.xml", options("<a>17</a><a>305</a>"));
    EXPECT_TRUE(IsTerminalKnown(document, 305));

    writeFile("Velkaran.xml", options("<a>bad</a><a>305</a>"));
    EXPECT_THROW(IsTerminalKnown(document, 305), EVariantTypeCastError);
    // A failed check leaves the document closed, and the next call still works.
    EXPECT_FALSE(document.Active());

    writeFile("Velkaran.xml", options("<a>305</a>"));
    EXPECT_TRUE(IsTerminalKnown(document, 305));

    fs::remove("Velkaran.xml");
    // Once the file is gone, the same document throws a parse error instead of answering from
    // earlier content.
    EXPECT_THROW(IsTerminalKnown(document, 305), EDOMParseError);
}

TEST(KnownTerminals, FileUnchangedAfterFailedCheck)
{
    TempWorkingDir dir;
    // The empty first entry makes the check throw before reaching 17.
    const std::string content = options("\n  <a></a>\n  <a>17</a>\n");
    writeFile("Velkaran.xml", content);
    const auto written = fs::last_write_time("Velkaran.xml");

    TXMLDocument document;
    EXPECT_THROW(IsTerminalKnown(document, 17), EVariantTypeCastError);

    EXPECT_EQ(readFile("Velkaran.xml"), content);
    EXPECT_EQ(fs::last_write_time("Velkaran.xml"), written);
    // Same bytes, same modification time and one file in the directory: a failed check writes
    // nothing, not even a backup.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The referenced files hold the ID; reading either would make it known.
TEST(KnownTerminals, ExternalEntitiesAreNotRead)
{
    // Both files hold the ID, so a Known outcome would show an external file was read.
    TempWorkingDir dir;
    writeFile("secret.txt", "17");
    writeFile("secret.dtd", "<!ENTITY id \"17\">");
    TXMLDocument document;

    // The entity reference is left unexpanded inside the entry, which then is not a single text
    // node.
    writeFile("Velkaran.xml", "<!DOCTYPE Config [<!ENTITY id SYSTEM \"secret.txt\">]>" + options("<a>&id;</a>"));
    EXPECT_EQ(check(document, 17), Outcome::NotSingleTextNode);

    const std::string absolute = (dir.path() / "secret.txt").string();
    writeFile("Velkaran.xml",
              "<!DOCTYPE Config [<!ENTITY id SYSTEM \"file://" + absolute + "\">]>" + options("<a>&id;</a>"));
    EXPECT_EQ(check(document, 17), Outcome::NotSingleTextNode);

    writeFile("Velkaran.xml", "<!DOCTYPE Config SYSTEM \"secret.dtd\">" + options("<a>&id;</a>"));
    EXPECT_EQ(check(document, 17), Outcome::NotSingleTextNode);

    // Not loaded, the parameter entity leaves "id" undeclared.
    writeFile("Velkaran.xml", "<!DOCTYPE Config [<!ENTITY % ext SYSTEM \"secret.dtd\"> %ext;]>" + options("<a>&id;</a>"));
    // Unlike the cases above, the unread parameter entity leaves id undeclared, which the parser
    // rejects.
    EXPECT_EQ(check(document, 17), Outcome::ParseError);
}

// Returns the parse error's message; a call that throws nothing records a failure and yields empty
// text, and other exceptions propagate.
std::string parseErrorMessage(TXMLDocument& document)
{
    try {
        IsTerminalKnown(document, 17);
    } catch (const EDOMParseError& e) {
        return e.Message();
    }
    ADD_FAILURE() << "no EDOMParseError";
    return {};
}

TEST(KnownTerminals, ParseErrorMessageNamesLineAndSource)
{
    TempWorkingDir dir;
    TXMLDocument document;

    // The error stands on line 3; its source is cut at 40 characters, not bytes.
    writeFile("Velkaran.xml",
              "<Config>\n<Options>\n  <a>17</a><a>Длинная строка с кириллицей, длиннее сорока знаков</b>\n"
              "</Options></Config>\n");
    const std::string message = parseErrorMessage(document);
    // Counting 40 characters: two blanks, nine for the first entry, three for the next tag and 26
    // Cyrillic words and spaces; each Cyrillic letter takes two bytes, so a byte cut would end
    // earlier.
    const std::string tail = "\r\nLine: 3\r\n  <a>17</a><a>Длинная строка с кириллице";
    ASSERT_GT(message.size(), tail.size());
    EXPECT_TRUE(message.ends_with(tail)) << message;
    // The first LF belongs to the CRLF before Line, so the reason before it is a single line.
    EXPECT_EQ(message.find('\n'), message.size() - tail.size() + 1) << "one-line reason first";
    EXPECT_FALSE(document.Active());
}

TEST(KnownTerminals, MissingFileMessage)
{
    TempWorkingDir dir;
    TXMLDocument document;
    // A missing file still gives the Line part, with 0 and an empty source.
    EXPECT_EQ(parseErrorMessage(document), "The system cannot locate the object specified.\r\nLine: 0\r\n");
    EXPECT_FALSE(document.Active());
}

} // namespace
