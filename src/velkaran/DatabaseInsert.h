#pragma once
// The row of a known terminal's datagram.

#include <cstdint>
#include <functional>
#include <string>

class TZConnection;
class TZQuery;

inline constexpr const char* kMySqlConfigKey = "Software\\rq48Config\\rq48MySqlConfig\\";
inline constexpr const char* kMySqlSettingsMissing = "Необходимо ввести данные конфигурации MySQL.";

/// "'id','ai0','ai1','time'" from bytes 0-13.
std::string InsertValuesText(const std::uint8_t* data);
/// The full INSERT statement for bytes 0-13.
std::string InsertStatement(const std::uint8_t* data);

/// Disconnects, reads the settings from the registry anew (showing
/// kMySqlSettingsMissing through `showMessage` and returning when the key is
/// missing), connects and executes the insert. Errors are thrown.
void InsertDatagram(TZConnection& connection, TZQuery& query, const std::uint8_t* data,
                    const std::function<void(const std::string&)>& showMessage);
