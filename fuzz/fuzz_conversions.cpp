// Fuzzes Trim, TryStrToInt and StrToInt against an independent reading of the
// same grammar, and checks that every value prints and parses back.

#include "Conversions.h"
#include "Exceptions.h"

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Prints the input with a precision of its size, because the fuzzer's bytes are not NUL-terminated
// and may hold any byte.
[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "fuzz_conversions: %s (input %zu bytes: \"%.*s\")\n", what, text.size(),
                 static_cast<int>(text.size()), text.data());
    // abort ends the run so that libFuzzer records the failing input as a crash.
    std::abort();
}

void Check(bool ok, const char* what, std::string_view text)
{
    if (!ok)
        Fail(what, text);
}

// Uses the same blank rule as Trim: any byte with a code from 0 to 32. The unsigned cast keeps
// bytes of 128 and above from reading as negative, and so as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// True for empty text. Each caller checks emptiness itself before relying on this.
bool AllOf(std::string_view text, int (*predicate)(int))
{
    for (char c : text) {
        if (!predicate(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

int IsDecimal(int c) { return c >= '0' && c <= '9'; }
int IsHex(int c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The grammar of Conversions.h, read with std::from_chars over 64 bits after
// the leading zeros are dropped (so that no digit string overflows it early).
std::optional<std::int32_t> Reference(std::string_view text)
{
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (!text.starts_with(prefix))
            continue;
        std::string_view digits = text.substr(prefix.size());
        if (digits.empty() || !AllOf(digits, IsHex))
            return std::nullopt;
        // One zero is kept so that "0" stays a digit. For example, "0x000000001" shrinks to "1"
        // and passes the length check, though it has nine digits as written.
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        // More than eight significant hex digits always exceed FFFFFFFF. Eight or fewer always fit
        // the 64-bit from_chars.
        if (digits.size() > 8)
            return std::nullopt;
        std::uint64_t value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // Takes the low 32 bits as two's complement. For example, "$FFFFFFFF" gives 4294967295,
        // then -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !AllOf(text, IsDecimal))
        return std::nullopt;
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    // More than ten significant digits exceed any 32-bit magnitude. Ten digits reach at most
    // 9999999999, which from_chars holds in 64 bits.
    if (text.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (negative)
        value = -value;
    // The range check comes after negation, so "-2147483648" is kept and "2147483648" is refused.
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void CheckTrim(std::string_view text)
{
    const std::string trimmed = Trim(text);
    Check(trimmed.empty() || (!IsBlank(trimmed.front()) && !IsBlank(trimmed.back())),
          "Trim left a blank at an end", text);
    // The trimmed result must appear unchanged inside the input.
    Check(text.find(trimmed) != std::string_view::npos, "Trim result is not part of the text", text);
    std::size_t lead = 0;
    while (lead < text.size() && IsBlank(text[lead]))
        ++lead;
    if (lead == text.size())
        Check(trimmed.empty(), "Trim kept text made of blanks only", text);
    else
        Check(text.substr(lead).starts_with(trimmed), "Trim did not start at the first non-blank", text);
    // Trimming twice must change nothing.
    Check(Trim(trimmed) == trimmed, "Trim is not idempotent", text);
}

// Every form the grammar accepts for `value` parses back to it.
void CheckRoundTrip(std::int32_t value, std::string_view input)
{
    const auto bits = static_cast<std::uint32_t>(value);
    char buffer[32];
    // Covers decimal and the "$", "0x" and "X" prefixes. For -1 these print "-1", "$FFFFFFFF",
    // "0xffffffff" and "Xffffffff". The hex forms never print a sign.
    const char* const formats[] = {"%" PRId32, "$%" PRIX32, "0x%08" PRIx32, "X%" PRIx32};
    for (const char* format : formats) {
        // Only the decimal format takes the signed value. The hex conversions are given the
        // unsigned bits.
        if (format[0] == '%')
            std::snprintf(buffer, sizeof buffer, format, value);
        else
            std::snprintf(buffer, sizeof buffer, format, bits);
        const auto parsed = TryStrToInt(buffer);
        Check(parsed && *parsed == value, "a printed value does not parse back", input);
        Check(StrToInt(buffer) == value, "StrToInt disagrees on a printed value", input);
    }
    if (value >= 0) {
        std::snprintf(buffer, sizeof buffer, "+%" PRId32, value);
        Check(TryStrToInt(buffer) == value, "a signed positive value does not parse back", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CheckTrim(text);

    const auto value = TryStrToInt(text);
    // Both sides are optionals, so a refusal must match a nullopt from the reference reading.
    Check(value == Reference(text), "TryStrToInt disagrees with the reference reading", text);

    try {
        const std::int32_t converted = StrToInt(text);
        Check(value && converted == *value, "StrToInt accepted what TryStrToInt refused", text);
    } catch (const EConvertError& error) {
        Check(!value, "StrToInt refused what TryStrToInt accepted", text);
        // The message travels as a C string (std::runtime_error), so it ends at a NUL.
        const std::string expected = "'" + std::string(text) + "' is not a valid integer value";
        // Comparing with c_str() cuts the expected text at the first NUL. For the input "1\0" the
        // message must therefore equal "'1".
        Check(error.Message() == expected.c_str(), "StrToInt's message does not quote the text exactly", text);
    }

    if (value)
        CheckRoundTrip(*value, text);
    // Padded input such as " 12 " is refused as it stands but still reaches the round trip once
    // trimmed.
    if (const auto trimmed = TryStrToInt(Trim(text)))
        CheckRoundTrip(*trimmed, text);
    // The first four bytes, read in host byte order, give a round trip for any 32-bit value,
    // INT32_MIN included.
    if (size >= 4) {
        std::int32_t raw;
        std::memcpy(&raw, data, sizeof raw);
        CheckRoundTrip(raw, text);
    }
    return 0;
}
