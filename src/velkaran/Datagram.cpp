#include "Datagram.h"

#include "LocalTime.h"

#include <cstdio>
#include <memory>

std::int32_t DecodeBigEndianField(const std::uint8_t* data, std::int32_t first, std::int32_t end)
{
    std::uint32_t value = 0;
    for (std::int32_t i = first; i < end; ++i)
        value = (value << 8) | data[i];
    return static_cast<std::int32_t>(value);
}

std::string FormatBytes(const std::uint8_t* data, std::int32_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string dump;
    if (count <= 0)
        return dump;
    dump.reserve(static_cast<std::size_t>(count) * 3);
    for (std::int32_t i = 0; i < count; ++i) {
        dump += kDigits[data[i] >> 4];
        dump += kDigits[data[i] & 0x0F];
        dump += ' ';
    }
    return dump;
}

std::string TimestampedLogLine(std::time_t now, const std::string& peerIp, int peerPort,
                               const std::string& marker, const std::string& dump)
{
    return ShortDateString(now) + ' ' + LongTimeString(now) + ' ' + peerIp + ':'
        + std::to_string(peerPort) + ' ' + marker + dump;
}

void AppendToLogFile(const std::string& text)
{
    // Opened per entry so no handle outlives it.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(kLogFileName, "a"), &std::fclose);
    if (!file)
        return;
    std::fwrite(text.data(), 1, text.size(), file.get());
}

void WriteLogLine(const std::string& line)
{
    // CR LF written explicitly: the stream is not translated here.
    AppendToLogFile(line + " \r\n");
}
