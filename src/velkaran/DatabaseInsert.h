#pragma once
// The row of a known terminal's datagram.

#include <cstdint>
#include <functional>
#include <string>

class TZConnection;
class TZQuery;

inline constexpr const char* kMySqlConfigKey = "Software\\rq48Config\\rq48MySqlConfig\\";
inline constexpr const char* kMySqlSettingsMissing = "Необходимо ввести данные конфигурации MySQL.";

/// "'id','ai0','ai1','time'" from bytes 0-13, each value in decimal.
std::string InsertValuesText(const std::uint8_t* data);
/// The full INSERT statement for bytes 0-13: one line, no terminator.
std::string InsertStatement(const std::uint8_t* data);

/// Stores bytes 0-13 as one row. Disconnects, reads the settings from the
/// registry anew (showing kMySqlSettingsMissing through `showMessage` and
/// returning normally when the key is missing), connects with them, makes
/// `query` run on `connection` with the statement as its only line, and
/// executes it. The connection stays open until the next call. Throws
/// ERegistryException for a setting that is not text and EZSQLException when
/// the connect or the statement is refused or runs out of time.
void InsertDatagram(TZConnection& connection, TZQuery& query, const std::uint8_t* data,
                    const std::function<void(const std::string&)>& showMessage);
