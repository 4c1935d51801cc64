#include "DatabaseInsert.h"

#include "Database.h"
#include "Datagram.h"
#include "Registry.h"

#include <cstdio>

namespace {

// The statement carries only integers formatted here, so no outside text can
// change it.
constexpr const char* kInsertHead =
    "INSERT INTO `rq48t`.`rq48tdbnew` (`id`, `AI0`, `AI1`, `Time`) VALUES (";

} // namespace

std::string InsertValuesText(const std::uint8_t* data)
{
    const std::int32_t id = DecodeBigEndianField(data, 0, 2);
    const std::int32_t ai0 = DecodeBigEndianField(data, 2, 6);
    const std::int32_t ai1 = DecodeBigEndianField(data, 6, 10);
    const std::int32_t time = DecodeBigEndianField(data, 10, 14);

    char text[64];
    std::snprintf(text, sizeof text, "'%d','%d','%d','%d'", int(id), int(ai0), int(ai1), int(time));
    return text;
}

std::string InsertStatement(const std::uint8_t* data)
{
    return kInsertHead + InsertValuesText(data) + ")";
}

void InsertDatagram(TZConnection& connection, TZQuery& query, const std::uint8_t* data,
                    const std::function<void(const std::string&)>& showMessage)
{
    const std::string values = InsertValuesText(data);

    // The previous datagram's connection ends here, also when no settings follow.
    connection.Disconnect();

    // Read anew for every datagram so that saved settings apply to the next one.
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    if (!registry.KeyExists(kMySqlConfigKey)) {
        showMessage(kMySqlSettingsMissing);
        return;
    }
    registry.OpenKey(kMySqlConfigKey, false);
    connection.Database = registry.ReadString("Database");
    connection.HostName = registry.ReadString("HostName");
    connection.User = registry.ReadString("User");
    connection.Password = registry.ReadString("Password");
    connection.Protocol = "mysql";
    registry.CloseKey();

    connection.Connect();

    query.Connection = &connection;
    query.SQL.clear();
    query.SQL.push_back(kInsertHead + values + ")");
    query.ExecSQL();
}
