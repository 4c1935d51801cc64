/*
 * Checks datagram decoding: TimeStampToTimeMy turns a signed 32-bit reading into local date and
 * time fields, DecodedValuesText formats the fields of a datagram as two CRLF-ended lines, and
 * LogDecodedValues appends those lines to the log file. Tests pin TZ with ScopedTimeZone so
 * expected texts hold on any machine, and file tests run in a fresh working directory.
 */
#include "DecodedValues.h"

#include "Datagram.h"
#include "pipeline_test_env.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// Rebuilds DD.MM.YYYY hh:mm:ss by plain concatenation, since the fields arrive as text already
// padded, as the expected values show.
std::string Joined(const timeMy& t)
{
    return t.day + '.' + t.month + '.' + t.year + ' ' + t.hour + ':' + t.minute + ':' + t.second;
}

struct ClockCase {
    const char* zone;
    std::int32_t reading;
    const char* local;
};

class TimeStampToTimeMyTable : public testing::TestWithParam<ClockCase> {};

TEST_P(TimeStampToTimeMyTable, GivesLocalTimeWithPaddedFields)
{
    ScopedTimeZone zone(GetParam().zone);
    EXPECT_EQ(Joined(TimeStampToTimeMy(GetParam().reading)), GetParam().local);
}

// Reading 0 is 09.09.2001 01:46:40 UTC, so readings count seconds from there: -1000000000 lands on
// 01.01.1970, and 2000000000 lies three billion seconds after 1970, past a signed 32-bit time.
INSTANTIATE_TEST_SUITE_P(Table, TimeStampToTimeMyTable, testing::Values(
    ClockCase{"UTC", 0, "09.09.2001 01:46:40"},
    ClockCase{"UTC", -1000000000, "01.01.1970 00:00:00"},
    ClockCase{"UTC", 1147483647, "19.01.2038 03:14:07"},
    ClockCase{"UTC", 296543785, "01.02.2011 07:03:05"},
    ClockCase{"UTC", 296543790, "01.02.2011 07:03:10"},
    ClockCase{"UTC", -1, "09.09.2001 01:46:39"},
    // Readings a 32-bit time type could not convert.
    ClockCase{"UTC", 2000000000, "24.01.2065 05:20:00"},
    ClockCase{"UTC", 2147483647, "27.09.2069 05:00:47"},
    ClockCase{"UTC", -2147483647 - 1, "21.08.1933 22:32:32"},
    // Daylight saving: summer is UTC+2, winter UTC+1.
    ClockCase{"Europe/Berlin", 278000000, "01.07.2010 18:00:00"},
    ClockCase{"Europe/Berlin", 262304000, "01.01.2010 01:00:00"}));

using Datagram = std::array<std::uint8_t, 20>;

TEST(DecodedValuesText, ExampleDatagram)
{
    ScopedTimeZone utc("UTC");
    // Fields are big-endian from byte 0: 00 2A is id 42, FF FF FF FE is AI1 -2, 00 00 01 F4 is AI2
    // 500, and four zero bytes are time 0.
    const Datagram d = {0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x00,
                        // bytes past the fields never reach the lines
                        0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(DecodedValuesText(d.data()), "id=42 AI1=-2 AI2=500 time=0 \r\nTp=09.09.2001 01:46:40\r\n");
}

TEST(DecodedValuesText, ExtremeFields)
{
    ScopedTimeZone utc("UTC");
    // id is unsigned, so FFFF gives 65535; AI1, AI2 and time are signed, so 80 00 00 00 gives
    // -2147483648 and time FF FF FF FF gives -1, one second before reading 0.
    const Datagram d = {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(DecodedValuesText(d.data()),
              "id=65535 AI1=-2147483648 AI2=2147483647 time=-1 \r\nTp=09.09.2001 01:46:39\r\n");
}

TEST(LogDecodedValues, AppendsBothLinesAfterWhatIsThere)
{
    ScopedTimeZone utc("UTC");
    ScopedWorkDir dir;
    WriteLogLine("R:00 2A ");
    const Datagram d = {0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x00};
    LogDecodedValues(d.data());
    EXPECT_EQ(ReadWholeFile(kLogFileName),
              "R:00 2A  \r\nid=42 AI1=-2 AI2=500 time=0 \r\nTp=09.09.2001 01:46:40\r\n");
}

TEST(LogDecodedValues, DropsTheLinesWhenTheFileCannotBeOpened)
{
    ScopedWorkDir dir;
    // A directory under the log file's name makes opening fail; the call must return without
    // throwing and put nothing into it.
    std::filesystem::create_directory(kLogFileName);
    const Datagram d{};
    LogDecodedValues(d.data());
    EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

} // namespace
