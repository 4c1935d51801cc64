#pragma once
// Text conversions as the operator-facing settings need them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Removes every character with a code from 0 to 32 from both ends. Never throws.
std::string Trim(std::string_view text);

/// Parses a 32-bit signed integer: decimal digits with an optional "+" or "-",
/// or hexadecimal digits (no sign) after "$", "x", "X", "0x" or "0X"; hex
/// values up to FFFFFFFF are taken as their 32-bit two's complement. No blanks
/// are allowed. Returns nullopt for anything else or a value out of range.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

/// As TryStrToInt; throws EConvertError "'<text>' is not a valid integer value"
/// with `text` exactly as given.
std::int32_t StrToInt(std::string_view text);
