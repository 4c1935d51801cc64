#pragma once
// Terminal time base, the clock check and the reply datagrams.

#include <array>
#include <cstdint>
#include <ctime>

inline constexpr std::uint16_t AskFlag = 1;
inline constexpr std::uint16_t TimeFlag = 2;
inline constexpr std::int64_t kTerminalEpoch = 1000000000;

/// Host order to wire (big-endian) order.
std::uint16_t SwapBytes16(std::uint16_t value);
std::uint32_t SwapBytes32(std::uint32_t value);

/// Unix time `now` in the terminal time base, wrapped to 32 bits.
std::int32_t TerminalTime(std::time_t now);

/// True when the terminal clock is more than 50 s away from the server's time
/// (both in the terminal time base), compared in 64 bits.
bool IsClockOff(std::int32_t terminalClock, std::int32_t serverTime);

std::array<std::uint8_t, 4> AckDatagram(std::uint16_t terminalId);
std::array<std::uint8_t, 8> TimeSettingDatagram(std::uint16_t terminalId, std::int32_t serverTime);
