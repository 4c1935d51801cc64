/*
 * Checks the reply helpers against exact byte layouts. It covers byte swapping into big-endian
 * wire order, Unix seconds turned into a wrapping 32-bit terminal clock, the 50-second drift
 * check, and the acknowledgement and time-setting datagrams built from these.
 */
#include "Replies.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

TEST(SwapBytes, GiveWireOrderInMemory)
{
    // memcpy copies the object representation, so the arrays show the bytes in memory order. That
    // order must match the wire order whatever the host's endianness.
    const std::uint16_t word = SwapBytes16(0x0102);
    const std::uint32_t dword = SwapBytes32(0x11E1A300);
    std::array<std::uint8_t, 2> w{};
    std::array<std::uint8_t, 4> d{};
    std::memcpy(w.data(), &word, sizeof word);
    std::memcpy(d.data(), &dword, sizeof dword);
    EXPECT_EQ(w, (std::array<std::uint8_t, 2>{0x01, 0x02}));
    EXPECT_EQ(d, (std::array<std::uint8_t, 4>{0x11, 0xE1, 0xA3, 0x00}));
}

TEST(TerminalTime, CountsFromUnixTime1000000000AndWraps)
{
    // The offset is 1000000000 seconds, so 1300000000 gives 300000000 and earlier times go
    // negative. Results wrap modulo 2^32: offset 2147483648 becomes INT32_MIN and 4294967296 comes
    // back to 0.
    EXPECT_EQ(TerminalTime(1300000000), 300000000);
    EXPECT_EQ(TerminalTime(1000000000), 0);
    EXPECT_EQ(TerminalTime(0), -1000000000);
    EXPECT_EQ(TerminalTime(1000000000 + 2147483647LL), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(TerminalTime(1000000000 + 2147483648LL), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(TerminalTime(1000000000 + 4294967296LL), 0);
}

struct ClockCase {
    std::int32_t reading;
    bool off;
};

// The reference clock value, equal to TerminalTime(1300000000) above.
constexpr std::int32_t S = 300000000;

class ClockCheck : public testing::TestWithParam<ClockCase> {};

// A reading exactly 50 from S is still on time and 51 is off, on either side. The far cases check
// that the full distance is compared.
TEST_P(ClockCheck, OffWhenMoreThan50SecondsApart)
{
    EXPECT_EQ(IsClockOff(GetParam().reading, S), GetParam().off) << "reading " << GetParam().reading;
}

INSTANTIATE_TEST_SUITE_P(AroundS, ClockCheck, testing::Values(
    ClockCase{S, false},
    ClockCase{S - 50, false},
    ClockCase{S + 50, false},
    ClockCase{S - 51, true},
    ClockCase{S + 51, true},
    // Far off: a remainder-based check would wrongly pass all of these.
    ClockCase{1, true},
    ClockCase{S / 2, true},
    ClockCase{2 * S, true},
    ClockCase{2 * S + 10, true},
    ClockCase{0, true},
    ClockCase{-7, true},
    ClockCase{-1000, true},
    ClockCase{200000000, true},
    ClockCase{std::numeric_limits<std::int32_t>::min(), true},
    ClockCase{std::numeric_limits<std::int32_t>::max(), true}));

// INT32_MIN against INT32_MAX differ by about 2^32, more than int32 holds, and must still count as
// off. -30 against 20 is exactly 50 apart, while -31 is 51.
TEST(ClockCheck, ExtremesDoNotOverflow)
{
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    EXPECT_TRUE(IsClockOff(lo, hi));
    EXPECT_TRUE(IsClockOff(hi, lo));
    EXPECT_FALSE(IsClockOff(lo, lo + 50));
    EXPECT_FALSE(IsClockOff(0, 0));
    EXPECT_FALSE(IsClockOff(-30, 20));
    EXPECT_TRUE(IsClockOff(-31, 20));
}

TEST(Replies, AcknowledgementBytes)
{
    using Ack = std::array<std::uint8_t, 4>;
    // The sequence number comes first, big-endian: 258 is 0x0102, giving 01 02. The fixed 00 01
    // follows in every acknowledgement.
    EXPECT_EQ(AckDatagram(258), (Ack{0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(AckDatagram(0), (Ack{0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(AckDatagram(65535), (Ack{0xFF, 0xFF, 0x00, 0x01}));
}

TEST(Replies, TimeSettingBytes)
{
    using Time = std::array<std::uint8_t, 8>;
    // The same sequence header is followed by 00 03 and the time, big-endian. 300000000 gives 11
    // E1 A3 00, -2 gives two's-complement FF FF FF FE, and INT32_MIN gives 80 00 00 00.
    EXPECT_EQ(TimeSettingDatagram(258, TerminalTime(1300000000)),
              (Time{0x01, 0x02, 0x00, 0x03, 0x11, 0xE1, 0xA3, 0x00}));
    EXPECT_EQ(TimeSettingDatagram(65535, -2), (Time{0xFF, 0xFF, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(TimeSettingDatagram(0, std::numeric_limits<std::int32_t>::min()),
              (Time{0x00, 0x00, 0x00, 0x03, 0x80, 0x00, 0x00, 0x00}));
}

} // namespace
