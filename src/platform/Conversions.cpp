/*
 * Converts operator-entered text to integers. Trim strips bytes 0 to 32 from both ends.
 * TryStrToInt chooses hex or signed decimal by its prefix and hands the digits to ParseDigits with
 * an upper bound. It then maps the magnitude into 32 bits. StrToInt wraps TryStrToInt and throws
 * EConvertError on refusal.
 */
#include "Conversions.h"

#include "Exceptions.h"

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a byte that is not a hex digit, which ends the parse.
    return -1;
}

// Digits only, at least one; the magnitude accumulates in 64 bits and stops
// as soon as it passes `limit`, so no length of digits can overflow.
std::optional<std::uint64_t> ParseDigits(std::string_view digits, unsigned base, std::uint64_t limit)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        // Checked after every digit, so the value before each step is at most 0xFFFFFFFF. Times 16
        // plus 15, that still fits in 64 bits. Leading zeros keep the value at 0 and never trip
        // the check.
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

} // namespace

std::string Trim(std::string_view text)
{
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && IsBlank(text[first]))
        ++first;
    while (end > first && IsBlank(text[end - 1]))
        --end;
    return std::string(text.substr(first, end - first));
}

std::optional<std::int32_t> TryStrToInt(std::string_view text)
{
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) {
            const auto value = ParseDigits(text.substr(prefix.size()), 16, 0xFFFFFFFFu);
            if (!value)
                return std::nullopt;
            // For example, "0x80000000" gives INT32_MIN.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
        }
    }

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A negative magnitude may be one larger, so "-2147483648" negates in 64 bits to INT32_MIN.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    const auto value = ParseDigits(text, 10, limit);
    if (!value)
        return std::nullopt;
    const auto magnitude = static_cast<std::int64_t>(*value);
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::int32_t StrToInt(std::string_view text)
{
    if (const auto value = TryStrToInt(text))
        return *value;
    // The text is quoted as given, untrimmed.
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}
