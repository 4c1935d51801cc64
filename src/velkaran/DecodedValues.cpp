/*
 * Turns bytes 0-13 of a datagram into two log lines. The four big-endian fields come from
 * DecodeBigEndianField, and the clock field is also turned into local calendar fields by
 * TimeStampToTimeMy. The whole text is then appended to the log as one entry.
 */
#include "DecodedValues.h"

#include "Datagram.h"
#include "Replies.h"

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Pads a single digit with a leading zero: 7 gives "07", while 12 stays "12".
std::string TwoDigits(int value)
{
    std::string text = std::to_string(value);
    return text.size() == 1 ? '0' + text : text;
}

} // namespace

timeMy TimeStampToTimeMy(std::int32_t terminalClock)
{
    // 64-bit time_t: every 32-bit reading (1933 to 2069) has a local time.
    const std::time_t unixTime = static_cast<std::time_t>(kTerminalEpoch + terminalClock);
    // Reads TZ before converting, since localtime_r is not required to do so itself; a changed
    // zone takes effect on the next call.
    tzset();
    std::tm local{};
    timeMy result;
    if (!localtime_r(&unixTime, &local)) {
        // Not reached with glibc; keeps the line's shape if it ever is.
        result.second = result.minute = result.hour = result.day = result.month = "??";
        result.year = "????";
        return result;
    }
    result.second = TwoDigits(local.tm_sec);
    result.minute = TwoDigits(local.tm_min);
    result.hour = TwoDigits(local.tm_hour);
    result.day = TwoDigits(local.tm_mday);
    // tm_mon counts from 0, so 0 becomes "01"; tm_year counts years from 1900, hence the added
    // 1900.
    result.month = TwoDigits(local.tm_mon + 1);
    result.year = std::to_string(local.tm_year + 1900);
    return result;
}

std::string DecodedValuesText(const std::uint8_t* data)
{
    const std::int32_t id = DecodeBigEndianField(data, 0, 2);
    const std::int32_t ai1 = DecodeBigEndianField(data, 2, 6);
    const std::int32_t ai2 = DecodeBigEndianField(data, 6, 10);
    const std::int32_t clock = DecodeBigEndianField(data, 10, 14);
    const timeMy t = TimeStampToTimeMy(clock);

    // The clock is printed raw on the first line and decoded on the second; the first line keeps a
    // space before its CR LF.
    return "id=" + std::to_string(id) + " AI1=" + std::to_string(ai1) + " AI2=" + std::to_string(ai2)
        + " time=" + std::to_string(clock) + " \r\n"
        + "Tp=" + t.day + '.' + t.month + '.' + t.year + ' ' + t.hour + ':' + t.minute + ':' + t.second
        + "\r\n";
}

void LogDecodedValues(const std::uint8_t* data)
{
    // Both conversions happen before the file is opened.
    AppendToLogFile(DecodedValuesText(data));
}
