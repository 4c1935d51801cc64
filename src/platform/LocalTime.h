#pragma once
// Local date and time as the user's locale (LC_TIME) writes them.
//
// Both calls use the process's current C locale, which the program sets from
// the environment at start-up (setlocale(LC_ALL, "")); they never change it.
// The time zone is read anew from TZ on every call. Neither call throws.

#include <ctime>
#include <string>

/// The short date of `when` in local time: strftime's "%x". An instant the C
/// library cannot convert gives the empty text.
std::string ShortDateString(std::time_t when);

/// The long time of `when` in local time: strftime's "%X". An instant the C
/// library cannot convert gives the empty text.
std::string LongTimeString(std::time_t when);
