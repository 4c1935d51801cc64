/*
 * Builds reply datagrams in big-endian byte order and provides the clock checks behind them.
 * SwapBytes16 and SwapBytes32 reorder on little-endian hosts and return the value unchanged on
 * big-endian ones. TerminalTime shifts Unix time by kTerminalEpoch to the terminal's clock. The
 * datagram builders copy the swapped fields into fixed byte arrays with memcpy.
 */
#include "Replies.h"

#include <bit>
#include <cstdlib>
#include <cstring>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

std::uint16_t SwapBytes16(std::uint16_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    // On a little-endian host 0x1234 becomes 0x3412.
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

std::uint32_t SwapBytes32(std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    return (value << 24) | ((value << 8) & 0x00FF0000u) | ((value >> 8) & 0x0000FF00u) | (value >> 24);
}

std::int32_t TerminalTime(std::time_t now)
{
    // Unsigned arithmetic wraps without UB; the conversion to int32 is modular.
    const auto shifted = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(kTerminalEpoch);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(shifted));
}

bool IsClockOff(std::int32_t terminalClock, std::int32_t serverTime)
{
    // The difference is taken in 64 bits, so even opposite int32 extremes cannot overflow; a gap
    // of exactly 50 still counts as in step.
    return std::llabs(static_cast<std::int64_t>(terminalClock) - static_cast<std::int64_t>(serverTime)) > 50;
}

std::array<std::uint8_t, 4> AckDatagram(std::uint16_t terminalId)
{
    const std::uint16_t fields[2] = {SwapBytes16(terminalId), SwapBytes16(AskFlag)};
    std::array<std::uint8_t, 4> bytes{};
    // Bytes 0-1 hold the terminal ID and bytes 2-3 AskFlag, both most significant byte first.
    std::memcpy(bytes.data(), fields, bytes.size());
    return bytes;
}

std::array<std::uint8_t, 8> TimeSettingDatagram(std::uint16_t terminalId, std::int32_t serverTime)
{
    // The flags add TimeFlag to AskFlag; the server time follows in bytes 4-7.
    const std::uint16_t head[2] = {SwapBytes16(terminalId), SwapBytes16(AskFlag | TimeFlag)};
    // Casting to unsigned keeps the bit pattern of a negative time.
    const std::uint32_t time = SwapBytes32(static_cast<std::uint32_t>(serverTime));
    std::array<std::uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), head, sizeof head);
    std::memcpy(bytes.data() + sizeof head, &time, sizeof time);
    return bytes;
}
