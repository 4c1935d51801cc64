#pragma once
// The decoded-values lines of a known terminal's datagram.

#include <cstdint>
#include <string>

struct timeMy {
    std::string second, minute, hour, day, month, year;
};

/// The terminal clock reading as local time (TZ honoured), two-digit fields
/// but the four-digit year. With a 64-bit time_t every reading converts; were
/// the conversion ever to fail, the fields read "??" and the year "????".
timeMy TimeStampToTimeMy(std::int32_t terminalClock);

/// The two lines for bytes 0-13 of `data`, each with its CR LF:
/// "id=.. AI1=.. AI2=.. time=.. \r\n" and "Tp=dd.mm.yyyy hh:mm:ss\r\n".
std::string DecodedValuesText(const std::uint8_t* data);

/// Appends DecodedValuesText to analog_value.log as one entry (AppendToLogFile):
/// both lines or neither.
void LogDecodedValues(const std::uint8_t* data);
