#pragma once
// Current local date and time as the user's locale (LC_TIME) writes them.

#include <ctime>
#include <string>

/// The short date of `when` in local time: strftime's "%x" under the LC_TIME
/// locale of the environment.
std::string ShortDateString(std::time_t when);

/// The long time of `when` in local time: strftime's "%X".
std::string LongTimeString(std::time_t when);
