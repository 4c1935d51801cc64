#include "Database.h"

#include "Exceptions.h"

#include <mysql.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace {

constexpr unsigned kDefaultPort = 3306;

struct Endpoint {
    std::string host;
    unsigned port;
};

std::optional<unsigned> parsePort(std::string_view text)
{
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return port;
}

Endpoint endpointOf(const std::string& hostName, int portProperty)
{
    const unsigned fallback = portProperty > 0 ? unsigned(portProperty) : kDefaultPort;
    const auto colon = hostName.find(':');
    if (colon == std::string::npos || hostName.find(':', colon + 1) != std::string::npos)
        return {hostName, fallback};
    if (const auto port = parsePort(std::string_view(hostName).substr(colon + 1)))
        return {hostName.substr(0, colon), *port};
    return {hostName, fallback};
}

// The client's texts name user and host but never the password.
EZSQLException clientError(MYSQL* mysql, const char* fallback)
{
    const char* text = mysql_error(mysql);
    const int code = int(mysql_errno(mysql));
    if (text && *text)
        return EZSQLException(code, std::string("SQL Error: ") + text);
    return EZSQLException(code, fallback);
}

} // namespace

TZConnection::~TZConnection()
{
    Disconnect();
}

void TZConnection::Connect()
{
    if (mysql_)
        return;

    MYSQL* mysql = mysql_init(nullptr);
    if (!mysql)
        throw EZSQLException(0, "Cannot connect to SQL server");

    const unsigned int noTimeout = 0;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &noTimeout);

    const Endpoint endpoint = endpointOf(HostName, Port);
    if (!mysql_real_connect(mysql, endpoint.host.c_str(), User.c_str(), Password.c_str(),
                            Database.empty() ? nullptr : Database.c_str(), endpoint.port,
                            nullptr, 0)) {
        EZSQLException error = clientError(mysql, "Cannot connect to SQL server");
        mysql_close(mysql);
        throw error;
    }
    mysql_ = mysql;
}

void TZConnection::Disconnect()
{
    if (!mysql_)
        return;
    mysql_close(mysql_);
    mysql_ = nullptr;
}

void TZQuery::ExecSQL()
{
    if (!Connection)
        throw Exception("TZQuery: no connection assigned");
    Connection->Connect();

    std::string statement;
    for (std::size_t i = 0; i < SQL.size(); ++i) {
        if (i)
            statement += '\n';
        statement += SQL[i];
    }

    MYSQL* mysql = Connection->Handle();
    if (mysql_real_query(mysql, statement.data(), statement.size()) != 0)
        throw clientError(mysql, "SQL Error: unknown error");
    // A statement that yields rows would otherwise block the next one.
    if (MYSQL_RES* result = mysql_store_result(mysql))
        mysql_free_result(result);
    else if (mysql_field_count(mysql) != 0)
        throw clientError(mysql, "SQL Error: unknown error");
}
