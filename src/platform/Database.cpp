#include "Database.h"

#include "Exceptions.h"

#include <mysql.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace {

constexpr unsigned kDefaultPort = 3306;

std::optional<unsigned> parsePort(std::string_view text)
{
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return port;
}

void setTimeout(MYSQL* mysql, mysql_option option, std::chrono::seconds timeout)
{
    const unsigned int seconds = unsigned(timeout.count());
    mysql_options(mysql, option, &seconds);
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

DatabaseEndpoint ParseHostName(const std::string& hostName, int defaultPort)
{
    const DatabaseEndpoint asItIs{hostName, defaultPort > 0 ? unsigned(defaultPort) : kDefaultPort, false};
    const std::string_view text = hostName;
    std::size_t colon;
    std::string_view host;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return asItIs;
        colon = close + 1;
        host = text.substr(1, close - 1);
    } else {
        colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return asItIs;
        host = text.substr(0, colon);
    }
    if (const auto port = parsePort(text.substr(colon + 1)))
        return {std::string(host), *port, true};
    return asItIs;
}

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

    // Without these a server that accepts and never answers holds the caller for good.
    setTimeout(mysql, MYSQL_OPT_CONNECT_TIMEOUT, ConnectTimeout);
    setTimeout(mysql, MYSQL_OPT_READ_TIMEOUT, ReadTimeout);
    setTimeout(mysql, MYSQL_OPT_WRITE_TIMEOUT, WriteTimeout);

    const DatabaseEndpoint endpoint = ParseHostName(HostName, Port);
    if (endpoint.explicitPort) {
        // "localhost" would otherwise mean the local socket, and the port be ignored.
        const unsigned int tcp = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &tcp);
    }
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
