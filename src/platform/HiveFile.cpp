#include "HiveFile.h"

#include "Exceptions.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QChar>

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";
constexpr char32_t kReplacement = 0xFFFD;

// ---- UTF-8 / UTF-16 ---------------------------------------------------------

// Decodes one code point at `i` and advances; nullopt (and one byte skipped)
// for anything that is not well-formed UTF-8.
std::optional<char32_t> NextUtf8(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80)
        return b0;
    int extra;
    char32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    std::size_t j = i;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    i = j;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16le(std::vector<std::uint8_t>& out, char32_t cp)
{
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    } else {
        unit(cp);
    }
}

// Walks UTF-16LE code units, calling `emit` per code point; `bad` gets the
// byte offset of an unpaired surrogate and decides (true = substitute U+FFFD).
template <typename Emit, typename Bad>
void WalkUtf16le(const std::uint8_t* p, std::size_t units, Emit emit, Bad bad)
{
    auto unit = [p](std::size_t i) { return static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            emit(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (!bad(2 * i))
                return;
            emit(kReplacement);
        } else {
            emit(u);
        }
    }
}

// ---- Names -------------------------------------------------------------------

char AsciiLower(unsigned char c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

// Unicode simple case folding (Qt's tables): one character to one, though not
// always of the same UTF-8 length (the Kelvin sign folds to k).
char32_t FoldCase(char32_t c)
{
    return c < 0x80 ? static_cast<char32_t>(AsciiLower(static_cast<unsigned char>(c))) : QChar::toCaseFolded(c);
}

// The next character of `s` folded; stray bytes compare as themselves, apart
// from any code point.
char32_t NextFolded(std::string_view s, std::size_t& i)
{
    const std::size_t at = i;
    const auto cp = NextUtf8(s, i);
    return cp ? FoldCase(*cp) : char32_t(0x110000 + static_cast<unsigned char>(s[at]));
}

// The name as SameName compares it: one element per character, folded.
std::u32string FoldedName(std::string_view name)
{
    std::u32string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += static_cast<char32_t>(AsciiLower(c));
            ++i;
        } else {
            out += NextFolded(name, i);
        }
    }
    return out;
}

// The length of the start of `s` that names the same as `prefix`, character
// by character as SameName compares; npos when there is none.
std::size_t NamePrefixLength(std::string_view s, std::string_view prefix)
{
    std::size_t i = 0, j = 0;
    while (j < prefix.size()) {
        if (i == s.size())
            return std::string_view::npos;
        const auto x = static_cast<unsigned char>(s[i]), y = static_cast<unsigned char>(prefix[j]);
        if ((x | y) < 0x80) {
            if (AsciiLower(x) != AsciiLower(y))
                return std::string_view::npos;
            ++i, ++j;
        } else if (NextFolded(s, i) != NextFolded(prefix, j)) {
            return std::string_view::npos;
        }
    }
    return i;
}

// A key strictly below `base` (not `base` itself); the root's own section has
// none below it.
bool IsBelow(std::string_view path, std::string_view base)
{
    if (base.empty())
        return false;
    const std::size_t n = NamePrefixLength(path, base);
    return n < path.size() && path[n] == '\\';
}

void NormalizeKeyPathInto(std::string_view path, std::string& out)
{
    out.clear();
    for (char c : path) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
}

// ---- Scanning eight bytes at a time --------------------------------------------
// Lines and names are short: a library call per search costs more than the
// search itself.

constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;

std::uint64_t LoadWord(const char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of the result is set exactly where `word` has a zero byte.
std::uint64_t ZeroBytes(std::uint64_t word)
{
    constexpr std::uint64_t kLow7 = ~kHighBits;
    return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The position of the first byte at or after `from` that is one of `Bytes`;
// text.size() when there is none.
template <char... Bytes>
std::size_t FindAny(std::string_view text, std::size_t from)
{
    std::size_t i = from;
    for (; text.size() - i >= 8; i += 8) {
        const std::uint64_t word = LoadWord(text.data() + i);
        if (const std::uint64_t found = (ZeroBytes(word ^ kOnes * static_cast<unsigned char>(Bytes)) | ...)) {
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(found) : std::countl_zero(found);
            return i + static_cast<std::size_t>(bit) / 8;
        }
    }
    while (i < text.size() && ((text[i] != Bytes) && ...))
        ++i;
    return i;
}

constexpr std::size_t kAsciiBlock = 64;

// True when the kAsciiBlock bytes at `at` are all there and none is NUL or
// above 0x7F. The words are folded into one and tested once, so the loop has
// no branch.
bool PlainAsciiBlock(std::string_view text, std::size_t at)
{
    if (text.size() - at < kAsciiBlock)
        return false;
    std::uint64_t high = 0;
    for (std::size_t k = 0; k < kAsciiBlock; k += 8) {
        const std::uint64_t word = LoadWord(text.data() + at + k);
        high |= word | ((word - kOnes) & ~word); // a NUL byte borrows into its high bit
    }
    return (high & kHighBits) == 0;
}

// ---- Parsing -----------------------------------------------------------------

[[noreturn]] void Fail(const std::string& source, std::size_t line, const std::string& what)
{
    std::string text = "Registry file";
    if (!source.empty())
        text += " '" + source + "'";
    throw ERegistryException(text + " is not valid (line " + std::to_string(line) + ": " + what
                             + "); it was left unchanged");
}

std::size_t LineAt(std::string_view text, std::size_t offset)
{
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The file as UTF-8 text without a byte-order mark: a view of `bytes`, or of
// `converted` for UTF-16.
std::string_view DecodeFileText(std::string_view bytes, const std::string& source, std::string& converted)
{
    if (bytes.empty())
        Fail(source, 1, "the file is empty");
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::string text;
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2;
        const std::size_t units = (bytes.size() - 2) / 2;
        WalkUtf16le(
            p, units,
            [&](char32_t cp) {
                if (cp == 0)
                    Fail(source, LineAt(text, text.size()), "NUL character");
                AppendUtf8(text, cp);
            },
            [&](std::size_t) -> bool { Fail(source, LineAt(text, text.size()), "unpaired UTF-16 surrogate"); });
        if (bytes.size() % 2 != 0)
            Fail(source, LineAt(text, text.size()), "UTF-16 text ends in the middle of a character");
        converted = std::move(text);
        return converted;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
        Fail(source, 1, "UTF-16 big-endian text; save it as UTF-16LE or UTF-8");

    std::string_view text(bytes);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for (std::size_t i = 0; i < text.size();) {
        if (PlainAsciiBlock(text, i)) {
            i += kAsciiBlock;
            continue;
        }
        // Character by character to the end of the block, so that text with
        // many non-ASCII characters is not tried a block at a time for each.
        for (const std::size_t end = std::min(i + kAsciiBlock, text.size()); i < end;) {
            const std::size_t at = i;
            if (text[at] == '\0')
                Fail(source, LineAt(text, at), "NUL byte (UTF-16 text needs a byte-order mark)");
            if (!NextUtf8(text, i))
                Fail(source, LineAt(text, at), "invalid UTF-8");
        }
    }
    return text;
}

// Inlined: every line passes through it several times.
[[gnu::always_inline]] inline std::string_view SkipBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

[[gnu::always_inline]] inline std::string_view TrimBlanks(std::string_view s)
{
    s = SkipBlanks(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the file line by line; every line is checked, and with a selection
// only the selected key and value are kept.
class Parser {
public:
    Parser(std::string_view bytes, const std::string& source, const HiveSelection* keep)
        : source_(source), text_(DecodeFileText(bytes, source, converted_)), keep_(keep)
    {
        if (keep_)
            keepKeyChars_ = static_cast<std::size_t>(std::count_if(
                keep_->key.begin(), keep_->key.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }

    Hive Run()
    {
        std::string_view line;
        NextLine(line);
        if (TrimBlanks(line) != kHeader)
            Fail(1, "expected the header \"" + std::string(kHeader) + "\"");
        while (NextLine(line)) {
            line = TrimBlanks(line);
            if (line.empty() || line.front() == ';')
                continue;
            if (line.front() == '[')
                Section(line);
            else if (line.front() == '"' || line.front() == '@')
                Value(line);
            else
                Fail(lineNo_, "expected a [key] or a \"name\"=value line");
        }
        return std::move(hive_);
    }

private:
    [[noreturn]] void Fail(std::size_t line, const std::string& what) const { ::Fail(source_, line, what); }

    // The next line without its line end; false past the last one. A file
    // ending in a line break has an empty last line.
    bool NextLine(std::string_view& line)
    {
        if (pos_ > text_.size())
            return false;
        // The blank line after every key needs no search.
        const std::size_t end = pos_ < text_.size() && text_[pos_] == '\n' ? pos_ : FindAny<'\n'>(text_, pos_);
        line = std::string_view(text_.data() + pos_, end - pos_);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        pos_ = end + 1;
        ++lineNo_;
        return true;
    }

    void Section(std::string_view line)
    {
        if (!line.ends_with(']'))
            Fail(lineNo_, "the key name has no closing ']'");
        std::string_view name = line.substr(1, line.size() - 2);
        if (name.starts_with('-'))
            Fail(lineNo_, "key deletions ([-...]) cannot be stored");
        const std::string_view root = name.starts_with(kRoot) && (name.size() == kRoot.size() || name[kRoot.size()] == '\\')
            ? kRoot
            : name.substr(0, name.find('\\'));
        if (root.data() != kRoot.data() && !SameName(root, kRoot))
            Fail(lineNo_, "only keys under " + std::string(kRoot) + " can be stored, not '" + std::string(root) + "'");
        name.remove_prefix(root.size());
        // Levels take two bytes each but the first: only a long path can have too many.
        if (name.size() > 2 * kMaxKeyDepth && KeyPathDepth(name) > kMaxKeyDepth)
            Fail(lineNo_, "the key path is more than " + std::to_string(kMaxKeyDepth) + " levels deep");
        inKey_ = true;
        current_ = nullptr;
        // A path has no more characters than bytes, and normalising and folding
        // never add one: a path with fewer bytes than the selected key has
        // characters is no concern of the selection.
        if (keep_ && name.size() < keepKeyChars_)
            return;
        const std::string_view path = Normalized(name);
        if (!keep_) {
            current_ = &hive_.CreateKey(path);
        } else if (SameName(path, keep_->key)) {
            current_ = &hive_.CreateKey(keep_->key);
        } else if (IsBelow(path, keep_->key)) {
            hive_.CreateKey(keep_->key);
        }
    }

    // The key path normalised; a view of `name` itself when it already is.
    std::string_view Normalized(std::string_view name)
    {
        std::string_view plain = name.substr(std::min(name.find_first_not_of('\\'), name.size()));
        if (!plain.ends_with('\\') && plain.find("\\\\") == std::string_view::npos)
            return plain;
        NormalizeKeyPathInto(name, pathBuf_);
        return pathBuf_;
    }

    // A quoted string as the file has it: checked, with its escapes still in.
    struct RawString {
        std::string_view text;
        bool escaped = false;

        // The text with every escape resolved: `text` itself when it holds
        // none, else `buffer`.
        std::string_view Unescaped(std::string& buffer) const
        {
            if (!escaped)
                return text;
            buffer.clear();
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\\')
                    ++i; // the escaped character stands for itself
                buffer += text[i];
            }
            return buffer;
        }
    };

    // The quoted string at the start of `s` (s[0] is the quote); advances `s`
    // past the closing quote.
    RawString Quoted(std::string_view& s) const
    {
        bool escaped = false;
        for (std::size_t j = FindAny<'"', '\\'>(s, 1); j < s.size(); j = FindAny<'"', '\\'>(s, j + 1)) {
            if (s[j] == '"') {
                const std::string_view text(s.data() + 1, j - 1);
                s.remove_prefix(j + 1);
                return {text, escaped};
            }
            if (j + 1 == s.size())
                break;
            const char e = s[++j];
            if (e != '\\' && e != '"')
                Fail(lineNo_, std::string("unknown escape \\") + e + " in a string; a backslash is written \\\\");
            escaped = true;
        }
        Fail(lineNo_, "a string has no closing quote");
    }

    void Value(std::string_view line)
    {
        if (!inKey_)
            Fail(lineNo_, "a value before the first [key]");
        const std::size_t valueLine = lineNo_;
        // The line comes trimmed: only leading blanks remain to be skipped.
        RawString rawName;
        if (line.front() == '@')
            line.remove_prefix(1);
        else
            rawName = Quoted(line);
        // Names matter only in the key whose values are kept.
        const std::string_view name = current_ ? rawName.Unescaped(nameBuf_) : std::string_view();
        const bool kept = current_ && (!keep_ || (keep_->value && SameName(name, *keep_->value)));
        line = SkipBlanks(line);
        if (!line.starts_with('='))
            Fail(valueLine, "expected '=' after the value name");
        line.remove_prefix(1);
        line = SkipBlanks(line);
        if (!kept) {
            Data(line, valueLine, nullptr);
            return;
        }
        RegValue value;
        Data(line, valueLine, &value);
        value.name = name;
        current_->SetValue(std::move(value));
    }

    // Checks the data after '=' (with no blanks around it) and, when `out`
    // is set, stores its type and bytes there.
    void Data(std::string_view line, std::size_t valueLine, RegValue* out)
    {
        if (line.starts_with('"')) {
            const RawString text = Quoted(line);
            if (!SkipBlanks(line).empty())
                Fail(valueLine, "unexpected text after the closing quote");
            if (out)
                *out = RegValue::Sz({}, text.Unescaped(textBuf_));
        } else if (line.starts_with("dword:")) {
            line.remove_prefix(6);
            if (line.empty() || line.size() > 8 || !std::all_of(line.begin(), line.end(), [](char c) { return HexValue(c) >= 0; }))
                Fail(valueLine, "dword: needs 1 to 8 hexadecimal digits");
            std::uint32_t n = 0;
            for (char c : line)
                n = n << 4 | static_cast<std::uint32_t>(HexValue(c));
            if (out) {
                out->type = RegType::Dword;
                out->data = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
            }
        } else if (line.starts_with("hex")) {
            HexData(line, valueLine, out);
        } else if (line == "-") {
            Fail(valueLine, "value deletions (=-) cannot be stored");
        } else {
            Fail(valueLine, "expected \"text\", dword:, hex: or hex(n): after '='");
        }
    }

    void HexData(std::string_view line, std::size_t valueLine, RegValue* out)
    {
        line.remove_prefix(3);
        std::uint32_t type = static_cast<std::uint32_t>(RegType::Binary);
        if (line.starts_with('(')) {
            const std::size_t close = line.find(')');
            const std::string_view digits = close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
            if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return HexValue(c) >= 0; }))
                Fail(valueLine, "hex(n): needs the type as 1 to 8 hexadecimal digits");
            type = 0;
            for (char c : digits)
                type = type << 4 | static_cast<std::uint32_t>(HexValue(c));
            line.remove_prefix(close + 1);
        }
        if (!line.starts_with(':'))
            Fail(valueLine, "expected ':' after hex");
        line.remove_prefix(1);

        // Wrapped data: a trailing backslash continues on the next line.
        std::string_view data = TrimBlanks(line);
        if (data.ends_with('\\')) {
            hexBuf_.assign(data);
            while (hexBuf_.ends_with('\\')) {
                hexBuf_.pop_back();
                std::string_view next;
                if (!NextLine(next))
                    Fail(lineNo_, "hex data continues past the end of the file");
                hexBuf_ += TrimBlanks(next);
            }
            data = hexBuf_;
        }
        std::string_view rest = TrimBlanks(data);
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = TrimBlanks(rest.substr(0, comma));
            if (item.empty() || item.size() > 2 || HexValue(item[0]) < 0 || (item.size() == 2 && HexValue(item[1]) < 0))
                Fail(valueLine, "hex data must be bytes like 0a,ff separated by commas, not '" + std::string(item) + "'");
            if (out)
                out->data.push_back(static_cast<std::uint8_t>(item.size() == 1 ? HexValue(item[0]) : HexValue(item[0]) * 16 + HexValue(item[1])));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
            if (TrimBlanks(rest).empty())
                Fail(valueLine, "hex data ends with a comma");
        }
        if (out)
            out->type = static_cast<RegType>(type);
    }

    const std::string& source_;
    std::string converted_;
    std::string_view text_;
    const HiveSelection* keep_;
    std::size_t keepKeyChars_ = 0; // characters of the selected key's path
    std::size_t pos_ = 0;
    std::size_t lineNo_ = 0;
    Hive hive_;
    RegKey* current_ = nullptr; // the section's key when its values are kept
    bool inKey_ = false;
    // Reused for every line.
    std::string pathBuf_, nameBuf_, textBuf_, hexBuf_;
};

// ---- Serialising ------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s)
{
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// Whether a REG_SZ can be written as "text" and read back to the same bytes.
std::optional<std::string> OneLineText(const RegValue& value)
{
    const std::string text = value.Text();
    if (text.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    if (RegValue::Sz({}, text).data != value.data)
        return std::nullopt;
    return text;
}

void AppendHex(std::string& out, std::size_t lineStart, const std::vector<std::uint8_t>& data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // Wrapped like the registry editor's exports, so lines stay under 80 columns.
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
        if (i + 1 == data.size())
            break;
        out += ',';
        if (out.size() - lineStart > 76) {
            out += "\\\n  ";
            lineStart = out.size() - 2;
        }
    }
}

// ---- Files ------------------------------------------------------------------

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string DirName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links from `path` to a name that is not one (which may not
// exist); nullopt when they loop or cannot be read.
std::optional<std::string> FollowLinks(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) { // the kernel's own limit
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        while ((n = ::readlink(path.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size()))
            target.resize(2 * target.size());
        if (n <= 0)
            return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : DirName(path) + '/' + target;
    }
    errno = ELOOP;
    return std::nullopt;
}

void MakeDirectories(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            throw HiveIoError(SystemError("Cannot use directory", dir));
        }
        return;
    }
    if (errno != ENOENT)
        throw HiveIoError(SystemError("Cannot use directory", dir));
    MakeDirectories(DirName(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw HiveIoError(SystemError("Cannot create directory", dir));
}

void WriteAll(int fd, const std::string& bytes, const std::string& path)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw HiveIoError(SystemError("Cannot write", path));
        }
        done += static_cast<std::size_t>(n);
    }
}

// The temporary file of one replacement; removed unless committed.
class TempFile {
public:
    explicit TempFile(const std::string& target) : path_(target + ".tmpXXXXXX")
    {
        fd_.reset(::mkostemp(path_.data(), O_CLOEXEC)); // mode 0600
        if (fd_.get() < 0)
            throw HiveIoError(SystemError("Cannot create a temporary file next to", target));
    }
    ~TempFile()
    {
        if (!committed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    void Close()
    {
        if (::close(fd_.release()) != 0)
            throw HiveIoError(SystemError("Cannot write", path_));
    }
    void Commit() { committed_ = true; }

private:
    std::string path_;
    Fd fd_;
    bool committed_ = false;
};

// The name in a key path that starts at `start`, up to the next backslash.
std::string_view pathPart(std::string_view path, std::size_t start)
{
    return path.substr(start, path.find('\\', start) - start);
}

} // namespace

// ---- Model ------------------------------------------------------------------

RegValue RegValue::Sz(std::string name, std::string_view text)
{
    RegValue value{std::move(name), RegType::Sz, {}};
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = NextUtf8(text, i);
        AppendUtf16le(value.data, cp ? *cp : kReplacement);
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

std::string RegValue::Text() const
{
    std::string out;
    bool ended = false;
    WalkUtf16le(
        data.data(), data.size() / 2,
        [&](char32_t cp) {
            if (cp == 0)
                ended = true;
            if (!ended)
                AppendUtf8(out, cp);
        },
        [](std::size_t) { return true; });
    return out;
}

const RegValue* RegKey::FindValue(std::string_view name) const
{
    const auto it = valueIndex_.find(FoldedName(name));
    return it == valueIndex_.end() ? nullptr : &values_[it->second];
}

void RegKey::SetValue(RegValue value)
{
    const auto [it, added] = valueIndex_.try_emplace(FoldedName(value.name), values_.size());
    if (added) {
        values_.push_back(std::move(value));
    } else {
        RegValue& existing = values_[it->second];
        value.name = std::move(existing.name);
        existing = std::move(value);
    }
}

Hive::Hive()
{
    keys_.push_back(RegKey({}));
}

std::vector<std::reference_wrapper<const RegKey>> Hive::Keys() const
{
    std::vector<std::reference_wrapper<const RegKey>> out;
    // Depth first without recursion: paths may be thousands of keys deep.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}}; // key, next subkey
    while (!stack.empty()) {
        auto& [key, next] = stack.back();
        if (next == keys_[key].subkeys_.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t sub = keys_[key].subkeys_[next++];
        if (keys_[sub].hasSection_)
            out.emplace_back(keys_[sub]);
        stack.emplace_back(sub, 0);
    }
    return out;
}

const RegKey* Hive::FindKey(std::string_view path) const
{
    std::size_t key = 0;
    for (std::size_t start = 0; start <= path.size();) {
        const std::string_view name = pathPart(path, start);
        const auto& index = keys_[key].subkeyIndex_;
        const auto it = index.find(FoldedName(name));
        if (it == index.end())
            return nullptr;
        key = it->second;
        start += name.size() + 1;
    }
    return &keys_[key];
}

RegKey* Hive::FindKey(std::string_view path)
{
    return const_cast<RegKey*>(std::as_const(*this).FindKey(path));
}

RegKey& Hive::CreateKey(std::string_view path)
{
    // Keys hold only their last level: whole paths for every level would cost
    // the square of the depth.
    std::string spelled;
    std::size_t key = 0;
    for (std::size_t start = 0; start <= path.size();) {
        const std::string_view name = pathPart(path, start);
        const auto [it, added] = keys_[key].subkeyIndex_.try_emplace(FoldedName(name), keys_.size());
        const std::size_t sub = it->second;
        if (added) {
            keys_[key].subkeys_.push_back(sub);
            keys_.push_back(RegKey(std::string(name)));
        }
        if (start != 0)
            spelled += '\\';
        spelled += keys_[sub].name_;
        key = sub;
        start += name.size() + 1;
    }
    RegKey& created = keys_[key];
    if (!created.hasSection_) {
        created.hasSection_ = true;
        created.path_ = std::move(spelled);
    }
    return created;
}

bool SameName(std::string_view a, std::string_view b)
{
    return NamePrefixLength(a, b) == a.size();
}

std::size_t KeyPathDepth(std::string_view path)
{
    std::size_t levels = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        levels += path[i] != '\\' && (i == 0 || path[i - 1] == '\\');
    return levels;
}

std::string NormalizeKeyPath(std::string_view path)
{
    std::string out;
    NormalizeKeyPathInto(path, out);
    return out;
}

bool IsStorableName(std::string_view name)
{
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos && IsValidUtf8(name);
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
        if (!NextUtf8(text, i))
            return false;
    return true;
}

Hive ParseHive(std::string_view bytes, const std::string& source)
{
    return Parser(bytes, source, nullptr).Run();
}

Hive ParseHive(std::string_view bytes, const std::string& source, const HiveSelection& keep)
{
    return Parser(bytes, source, &keep).Run();
}

std::string SerializeHive(const Hive& hive)
{
    std::string out(kHeader);
    out += "\n\n";
    for (const RegKey& key : hive.Keys()) {
        out += '[';
        out += kRoot;
        if (!key.Path().empty()) {
            out += '\\';
            out += key.Path();
        }
        out += "]\n";
        for (const RegValue& value : key.Values()) {
            const std::size_t lineStart = out.size();
            if (value.name.empty())
                out += '@';
            else
                AppendQuoted(out, value.name);
            out += '=';
            std::optional<std::string> text;
            if (value.type == RegType::Sz && (text = OneLineText(value))) {
                AppendQuoted(out, *text);
            } else if (value.type == RegType::Dword && value.data.size() == 4) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x",
                              unsigned(value.data[0] | value.data[1] << 8 | value.data[2] << 16 | unsigned(value.data[3]) << 24));
                out += buf;
            } else {
                if (value.type == RegType::Binary) {
                    out += "hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
                    out += buf;
                }
                AppendHex(out, lineStart, value.data);
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// ---- Files ------------------------------------------------------------------

HiveFileContents ReadHiveFile(const std::string& path)
{
    // A FIFO or a device is never opened: opening a FIFO waits for a writer.
    // Every registry read reads the whole file (six for a known terminal's
    // datagram), so a larger one than the bound is refused before a byte of
    // it is read.
    const auto refused = [](const struct stat& st) {
        return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxHiveFileBytes;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? HiveFileState::Missing : HiveFileState::Unreadable, {}};
    if (refused(st))
        return {HiveFileState::Unreadable, {}};
    // Non-blocking all the same, in case the file was swapped for a FIFO meanwhile.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return {errno == ENOENT || errno == ENOTDIR ? HiveFileState::Missing : HiveFileState::Unreadable, {}};
    if (::fstat(fd.get(), &st) != 0 || refused(st))
        return {HiveFileState::Unreadable, {}};
    // Sized for the whole file at once and not cleared first (a read fills
    // it); a file that grows meanwhile is read to its end, or refused once it
    // passes the bound.
    HiveFileContents contents;
    contents.state = HiveFileState::Present;
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    contents.data = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        if (contents.size == capacity) {
            if (capacity > kMaxHiveFileBytes)
                return {HiveFileState::Unreadable, {}};
            const std::size_t larger = std::min(2 * capacity, kMaxHiveFileBytes + 1);
            auto data = std::make_unique_for_overwrite<char[]>(larger);
            std::memcpy(data.get(), contents.data.get(), contents.size);
            contents.data = std::move(data);
            capacity = larger;
        }
        const ssize_t n = ::read(fd.get(), contents.data.get() + contents.size, capacity - contents.size);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw HiveIoError(SystemError("Cannot read", path));
        }
        contents.size += static_cast<std::size_t>(n);
    }
    return contents;
}

bool HiveFileWritable(const std::string& link)
{
    const std::optional<std::string> file = FollowLinks(link);
    if (!file)
        return false;
    const std::string& path = *file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const std::string dir = DirName(path);
        return S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK | W_OK) == 0 && ::access(dir.c_str(), W_OK | X_OK) == 0;
    }
    if (errno != ENOENT)
        return false;
    for (std::string dir = DirName(path);; dir = DirName(dir)) {
        if (::stat(dir.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
        if (errno != ENOENT || dir == "/" || dir == ".")
            return false;
    }
}

namespace hive_detail {

std::string WriteTarget(const std::string& path)
{
    const std::optional<std::string> file = FollowLinks(path);
    if (!file)
        throw HiveIoError(SystemError("Cannot follow the links of", path));
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw HiveIoError("Not a regular file: '" + *file + "'");
    return *file;
}

Lock::Lock(const std::string& hivePath)
{
    const std::string dir = DirName(hivePath);
    MakeDirectories(dir);
    const std::string lockPath = hivePath + ".lock";
    // flock needs no write access; reading is enough.
    Fd fd(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0)
        throw HiveIoError(SystemError("Cannot open the lock file", lockPath));
    // A lock file made by root in someone else's directory would shut its
    // owner out of later writes.
    struct stat lockStat {}, dirStat {};
    if (::fstat(fd.get(), &lockStat) == 0 && ::stat(dir.c_str(), &dirStat) == 0 && lockStat.st_uid != dirStat.st_uid)
        (void)::fchown(fd.get(), dirStat.st_uid, dirStat.st_gid);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw HiveIoError(SystemError("Cannot lock", lockPath));
    }
    fd_ = fd.release();
}

Lock::~Lock()
{
    ::close(fd_); // releases the lock
}

Hive LoadForUpdate(const std::string& path)
{
    const HiveFileContents contents = ReadHiveFile(path);
    switch (contents.state) {
    case HiveFileState::Missing:
        return {};
    case HiveFileState::Unreadable:
        throw HiveIoError("Cannot read '" + path + "'");
    case HiveFileState::Present:
        break;
    }
    // A rename would replace even a file that we may not write.
    if (!HiveFileWritable(path))
        throw HiveIoError("No write access to '" + path + "'");
    return ParseHive(contents.Bytes(), path);
}

// Temporary files of writers killed before their rename: they may hold the
// password, and only a writer holding the lock can tell they are stale.
void RemoveStaleTempFiles(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path target(path);
    const std::string prefix = target.filename().string() + ".tmp";
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path().empty() ? "." : target.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

void ReplaceFile(const std::string& path, const std::string& bytes)
{
    RemoveStaleTempFiles(path);
    TempFile temp(path);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)::fchown(temp.fd(), old.st_uid, old.st_gid); // best effort: keeps a shared hive usable by its owner
    if (::fchmod(temp.fd(), 0600) != 0)
        throw HiveIoError(SystemError("Cannot set the mode of", temp.path()));
    WriteAll(temp.fd(), bytes, temp.path());
    if (::fsync(temp.fd()) != 0)
        throw HiveIoError(SystemError("Cannot flush", temp.path()));
    temp.Close();
    if (::rename(temp.path().c_str(), path.c_str()) != 0)
        throw HiveIoError(SystemError("Cannot replace", path));
    temp.Commit();
    // Makes the rename itself durable; the new contents are already in place,
    // so a file system that cannot sync directories is no reason to fail.
    Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)::fsync(dir.get());
}

} // namespace hive_detail
