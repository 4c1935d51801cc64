#include "LocalTime.h"

#include <vector>

namespace {

std::string Format(std::time_t when, const char* format)
{
    // localtime_r need not re-read TZ; tzset makes a changed TZ count.
    tzset();
    std::tm local{};
    if (!localtime_r(&when, &local))
        return {};
    // strftime gives 0 both for "too small" and for an empty result, so grow
    // the buffer a few times and stop at a size no real locale needs.
    for (std::size_t size = 64; size <= 4096; size *= 4) {
        std::vector<char> buffer(size);
        if (const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &local))
            return std::string(buffer.data(), n);
    }
    return {};
}

} // namespace

std::string ShortDateString(std::time_t when) { return Format(when, "%x"); }

std::string LongTimeString(std::time_t when) { return Format(when, "%X"); }
