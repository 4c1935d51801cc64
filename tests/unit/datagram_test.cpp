#include "Datagram.h"

#include "pipeline_test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace {

struct FieldCase {
    std::vector<std::uint8_t> bytes;
    std::int32_t first, end;
    std::int32_t value;
};

class DecodeField : public testing::TestWithParam<FieldCase> {};

TEST_P(DecodeField, ReadsBigEndianSigned32)
{
    const FieldCase& c = GetParam();
    EXPECT_EQ(DecodeBigEndianField(c.bytes.data(), c.first, c.end), c.value);
}

const std::vector<std::uint8_t> kExample = {0x00, 0x2A, 0x00, 0x00, 0x01, 0xF4, 0xFF,
                                            0xFF, 0xFF, 0x9C, 0x11, 0xE1, 0xA3, 0x00};

INSTANTIATE_TEST_SUITE_P(Table, DecodeField, testing::Values(
    FieldCase{kExample, 0, 2, 42},
    FieldCase{kExample, 2, 6, 500},
    FieldCase{kExample, 6, 10, -100},
    FieldCase{kExample, 10, 14, 300000000},
    FieldCase{{0xFF, 0xFF}, 0, 2, 65535},
    FieldCase{{0x00, 0x00}, 0, 2, 0},
    FieldCase{{0x7F, 0xFF, 0xFF, 0xFF}, 0, 4, 2147483647},
    FieldCase{{0x80, 0x00, 0x00, 0x00}, 0, 4, -2147483647 - 1},
    FieldCase{{0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, -1},
    FieldCase{{0xFF}, 0, 1, 255},
    FieldCase{{0xFF, 0xFF, 0xFF}, 0, 3, 0xFFFFFF}));

TEST(DecodeField, ReadsOnlyItsRange)
{
    // Bytes outside [first, end) are poisoned; the field must not see them.
    const std::uint8_t bytes[] = {0xEE, 0x12, 0x34, 0xEE};
    EXPECT_EQ(DecodeBigEndianField(bytes, 1, 3), 0x1234);
}

TEST(FormatBytes, TwoUpperCaseDigitsAndASpacePerByte)
{
    const std::uint8_t bytes[] = {0x0A, 0x00, 0xFF};
    EXPECT_EQ(FormatBytes(bytes, 3), "0A 00 FF ");
    EXPECT_EQ(FormatBytes(kExample.data(), 14), "00 2A 00 00 01 F4 FF FF FF 9C 11 E1 A3 00 ");
    const std::uint8_t lineBreaks[] = {'\r', '\n'};
    EXPECT_EQ(FormatBytes(lineBreaks, 2), "0D 0A ");
    EXPECT_EQ(FormatBytes(nullptr, 0), "");
}

TEST(TimestampedLogLine, DateTimePeerMarkerAndDump)
{
    ScopedTimeZone utc("UTC");
    ScopedTimeLocale c("C");
    // 2011-03-13 10:06:41 UTC; the C locale's %x is mm/dd/yy.
    const std::time_t now = 1300010801;
    EXPECT_EQ(TimestampedLogLine(now, "192.0.2.10", 4001, "R:", FormatBytes(kExample.data(), 14)),
              "03/13/11 10:06:41 192.0.2.10:4001 R:00 2A 00 00 01 F4 FF FF FF 9C 11 E1 A3 00 ");
    EXPECT_EQ(TimestampedLogLine(now, "127.0.0.1", 0, "S:", ""), "03/13/11 10:06:41 127.0.0.1:0 S:");
}

TEST(TimestampedLogLine, FollowsTheTimeZone)
{
    ScopedTimeLocale c("C");
    ScopedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(TimestampedLogLine(1300010801, "10.0.0.1", 1, "R:", ""), "03/13/11 11:06:41 10.0.0.1:1 R:");
}

TEST(WriteLogLine, AppendsTheLineWithASpaceAndCrLf)
{
    ScopedWorkDir dir;
    const std::string screen = "03/13/11 10:06:41 192.0.2.10:4001 R:00 2A ";
    WriteLogLine(screen);
    EXPECT_EQ(ReadWholeFile(kLogFileName), screen + " \r\n");
    WriteLogLine("S:00 2A 00 01 ");
    EXPECT_EQ(ReadWholeFile(kLogFileName), screen + " \r\nS:00 2A 00 01  \r\n");
}

TEST(WriteLogLine, KeepsWhatAnEarlierRunWrote)
{
    ScopedWorkDir dir;
    WriteWholeFile(kLogFileName, "earlier run \r\n");
    WriteLogLine("next");
    EXPECT_EQ(ReadWholeFile(kLogFileName), "earlier run \r\nnext \r\n");
}

TEST(WriteLogLine, DropsTheEntryWhenTheFileCannotBeOpened)
{
    ScopedWorkDir dir;
    std::filesystem::create_directory(kLogFileName); // fopen refuses a directory, even for root
    WriteLogLine("lost");
    EXPECT_TRUE(std::filesystem::is_directory(kLogFileName));
    EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

} // namespace
