/*
 * Checks how a 14-byte datagram becomes the INSERT statement for the rq48t table. InsertValuesText
 * gives the quoted decimal values. InsertStatement wraps them in a fixed head and a closing
 * parenthesis. The table below covers each field's range ends.
 */
#include "DatabaseInsert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using Bytes = std::array<std::uint8_t, 14>;

// The statement names its schema and table explicitly, so the session's default database plays no
// part in where the row goes.
constexpr const char* kHead = "INSERT INTO `rq48t`.`rq48tdbnew` (`id`, `AI0`, `AI1`, `Time`) VALUES (";

TEST(InsertStatement, ExampleDatagramGivesTheExactStatement)
{
    const Bytes data{0x00, 0x2A, 0x00, 0x00, 0x01, 0xF4, 0xFF, 0xFF, 0xFF, 0xFE, 0x0F, 0x42, 0x40, 0x00};
    // The expected text gives the four values in the order id, AI0, AI1, Time.
    EXPECT_EQ(InsertStatement(data.data()),
              "INSERT INTO `rq48t`.`rq48tdbnew` (`id`, `AI0`, `AI1`, `Time`) VALUES "
              "('42','500','-2','256000000')");
    // Pins the head's length at 70 characters, so any change to the head shows up here as well as
    // in the statement comparisons.
    EXPECT_EQ(std::string(kHead).size(), 70u);
}

struct ValuesCase {
    const char* name;
    Bytes data;
    const char* values;
};

class InsertValues : public testing::TestWithParam<ValuesCase> {};

TEST_P(InsertValues, FormatsEachFieldInDecimal)
{
    const ValuesCase& c = GetParam();
    EXPECT_EQ(InsertValuesText(c.data.data()), c.values);
    // The full statement must be exactly the head, the values text and one closing parenthesis,
    // with nothing added around them.
    EXPECT_EQ(InsertStatement(c.data.data()), std::string(kHead) + c.values + ")");
}

// The ends of each field's range; the ID is unsigned, the rest signed.
INSTANTIATE_TEST_SUITE_P(
    RangeEnds, InsertValues,
    testing::Values(
        ValuesCase{"AllZero",
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   "'0','0','0','0'"},
        ValuesCase{"Maxima",
                   {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
                   "'65535','2147483647','2147483647','2147483647'"},
        ValuesCase{"Minima",
                   {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00},
                   "'0','-2147483648','-2147483648','-2147483648'"},
        ValuesCase{"HighBitOfIdIsNoSign",
                   {0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
                   "'32768','-1','1','-1'"}),
    [](const testing::TestParamInfo<ValuesCase>& info) { return std::string(info.param.name); });

} // namespace
