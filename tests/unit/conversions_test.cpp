/*
 * Table-driven gtest checks of Trim, StrToInt and TryStrToInt. Trim drops characters with codes up
 * to 32 from both ends only. StrToInt takes signed decimal text or hexadecimal text with a 0x, 0X,
 * $, x or X prefix. Hexadecimal values wider than 32 bits are refused, while 32-bit patterns with
 * the top bit set wrap to negative values. Every refused text makes TryStrToInt return nothing and
 * makes StrToInt throw EConvertError with a message that quotes the text.
 */
#include "Conversions.h"
#include "Exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(Trim, RemovesControlCodesAndBlanksFromBothEndsOnly)
{
    EXPECT_EQ(Trim(" 5000 "), "5000");
    // The length 12 is given explicitly because the text begins with a NUL byte; built from a
    // plain C string it would be empty.
    EXPECT_EQ(Trim(std::string("\0\t\r\n 50 00\x1f ", 12)), "50 00");
    EXPECT_EQ(Trim("\x7f" "5\xa0"), "\x7f" "5\xa0"); // codes above 32 stay
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
}

struct ValidCase {
    const char* text;
    std::int32_t value;
};

class StrToIntValid : public testing::TestWithParam<ValidCase> {};

TEST_P(StrToIntValid, Converts)
{
    EXPECT_EQ(StrToInt(GetParam().text), GetParam().value);
}

// In hexadecimal, leading zeros do not count against the width: "$0000000000001388" is accepted.
// "$80000000" and "$FFFFFFFF" show that the 32 bits are taken as two's complement.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntValid, testing::Values(
    ValidCase{"5000", 5000},
    ValidCase{"+17", 17},
    ValidCase{"-1", -1},
    ValidCase{"0", 0},
    ValidCase{"-0", 0},
    ValidCase{"007", 7},
    ValidCase{"2147483647", std::numeric_limits<std::int32_t>::max()},
    ValidCase{"-2147483648", std::numeric_limits<std::int32_t>::min()},
    ValidCase{"0x1388", 5000},
    ValidCase{"0X1388", 5000},
    ValidCase{"$1388", 5000},
    ValidCase{"x1388", 5000},
    ValidCase{"X1388", 5000},
    ValidCase{"$aBcD", 0xABCD},
    ValidCase{"$0000000000001388", 5000},
    ValidCase{"$7FFFFFFF", std::numeric_limits<std::int32_t>::max()},
    ValidCase{"$80000000", std::numeric_limits<std::int32_t>::min()},
    ValidCase{"$FFFFFFFF", -1}));

class StrToIntInvalid : public testing::TestWithParam<const char*> {};

// Both entry points must agree on each invalid text: TryStrToInt returns no value, and StrToInt
// throws.
TEST_P(StrToIntInvalid, RaisesConvertErrorNamingTheText)
{
    const std::string text = GetParam();
    EXPECT_FALSE(TryStrToInt(text).has_value());
    try {
        StrToInt(text);
        ADD_FAILURE() << "no exception for '" << text << "'";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    }
}

// Blanks are not trimmed here, so " 5000 " is refused. "$100000000" is refused because its value
// needs more than 32 bits, not because of its digit count. Signs are allowed only in front of
// decimal digits.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntInvalid, testing::Values(
    "", "abc", " 5000 ", "50 00", "5000x", "+", "-", "+-5", "--5", "1.5",
    "2147483648", "-2147483649", "99999999999999999999",
    "0x", "$", "x", "$-1", "-$1", "+0x10", "0x 10", "$G", "$100000000", "12abc"));

} // namespace
