/*
 * Checks the dialog helpers: ErrorBoxText adds a closing full stop, ApplicationTitleFrom makes a
 * caption from an executable path, BoxLine flattens a box onto one line, and RunHandler and
 * ShowMessage pass their boxes to the hook set with SetBoxHook. The box tests install a hook that
 * records each box instead of showing it.
 */
#include "Dialogs.h"
#include "Exceptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string input;
    std::string expected;
};

// Prints only the input, so a failing case is named by its text.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class ErrorBoxTextTest : public testing::TestWithParam<Case> {};

TEST_P(ErrorBoxTextTest, AddsFullStopOnlyAfterHigherCharacters)
{
    EXPECT_EQ(ErrorBoxText(GetParam().input), GetParam().expected);
}

// A full stop is added only when the last byte compares above '.' as unsigned: 'e', '/' and UTF-8
// bytes qualify, '-' and a quote do not, a final '.' is kept, and empty text stays empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorBoxTextTest,
    testing::Values(Case{"", ""},
                    Case{"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
                    Case{"No bindings specified.", "No bindings specified."},
                    Case{"Failed to set data for 'Port'", "Failed to set data for 'Port'"},
                    Case{"a-", "a-"},                      // '-' sorts before '.'
                    Case{"a/", "a/."},                     // '/' sorts after it
                    Case{"Ошибка", "Ошибка."},             // UTF-8 bytes compare as unsigned
                    Case{"Socket Error # 98\r\nAddress in use", "Socket Error # 98\r\nAddress in use."}));

class TitleTest : public testing::TestWithParam<Case> {};

TEST_P(TitleTest, FileNameCutAtFirstDotRestLowerCased)
{
    EXPECT_EQ(ApplicationTitleFrom(GetParam().input), GetParam().expected);
}

// Only the name after the last slash counts; it is cut at its first dot, so a leading dot leaves
// nothing, and every letter but the first is lower-cased, Cyrillic too.
INSTANTIATE_TEST_SUITE_P(
    Paths, TitleTest,
    testing::Values(Case{"/usr/local/bin/velkaran", "velkaran"},
                    Case{"C:/Program Files/VELKARAN.EXE", "Velkaran"},
                    Case{"/opt/my.app.bin", "my"},
                    Case{"/opt/release.d/tool", "tool"},  // a dot in the directory does not count
                    Case{"/opt/.hidden", ""},
                    Case{"/opt/ПРОГРАММА.bin", "Программа"}));

class BoxLineTest : public testing::TestWithParam<Case> {};

TEST_P(BoxLineTest, CaptionAndTextOnOneLine)
{
    EXPECT_EQ(BoxLine("velkaran", GetParam().input), GetParam().expected);
}

// Each run of CR and LF characters becomes one space, so a trailing newline leaves a trailing
// space; the caption, a colon and a final newline frame the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoxLineTest,
    testing::Values(Case{"Необходимо ввести TCP port!", "velkaran: Необходимо ввести TCP port!\n"},
                    Case{"Socket Error # 98\r\nAddress in use.", "velkaran: Socket Error # 98 Address in use.\n"},
                    Case{"a\n\nb\rc\n", "velkaran: a b c \n"},
                    Case{"", "velkaran: \n"}));

struct Box {
    BoxKind kind;
    std::string caption;
    std::string text;
};

class BoxTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetBoxHook([this](BoxKind kind, const std::string& caption, const std::string& text) {
            boxes.push_back({kind, caption, text});
        });
    }
    // Clears the hook, whose lambda holds this fixture, so no later box writes into a destroyed
    // vector.
    void TearDown() override { SetBoxHook({}); }
    std::vector<Box> boxes;
};

TEST_F(BoxTest, RunHandlerShowsEscapingExceptionsAndSwallowsThem)
{
    RunHandler([] { throw EConvertError("'abc' is not a valid integer value"); });
    RunHandler([] { throw std::runtime_error("not one of ours"); });
    RunHandler([] { throw 42; });
    RunHandler([] {});

    // Only the three throwing handlers produce a box; the EConvertError text passes through
    // ErrorBoxText, while a std::runtime_error and a thrown int both give empty text.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_EQ(boxes[0].caption, ApplicationTitle());
    EXPECT_EQ(boxes[1].text, "");
    EXPECT_EQ(boxes[2].text, "");
}

TEST_F(BoxTest, MessageBoxShowsItsTextUnchanged)
{
    ShowMessage("Необходимо ввести TCP port!");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Message);
    EXPECT_EQ(boxes[0].text, "Необходимо ввести TCP port!");
    EXPECT_EQ(boxes[0].caption, "dialogs_test");
}

} // namespace
