#include "Database.h"

#include "Exceptions.h"

#include <mysql.h>

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <climits>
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// At least a second: with 0 the library would wait for good, and not ask for a time-out.
void setTimeout(MYSQL* mysql, mysql_option option, std::chrono::seconds timeout)
{
    const unsigned int seconds = unsigned(std::max<std::chrono::seconds::rep>(timeout.count(), 1));
    mysql_options(mysql, option, &seconds);
}

short pollEvents(int status)
{
    return short(((status & MYSQL_WAIT_READ) ? POLLIN : 0) | ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0)
                 | ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
}

// A hang-up or error ends every kind of wait: the library finds out which on its next try.
int readyEvents(short revents, int status)
{
    const int waited = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        return waited;
    return waited & (((revents & POLLIN) ? MYSQL_WAIT_READ : 0) | ((revents & POLLOUT) ? MYSQL_WAIT_WRITE : 0)
                     | ((revents & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0));
}

// Waits for what a suspended non-blocking call asks for (`status`), at most
// until `deadline`; what happened, for its _cont. Past the deadline the wait
// counts as timed out, so the library fails the call and drops the link.
int awaitSocket(MYSQL* mysql, int status, Clock::time_point deadline)
{
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline)
            return MYSQL_WAIT_TIMEOUT;
        auto wait = std::chrono::ceil<milliseconds>(deadline - now);
        bool ownTimeout = false;
        if (status & MYSQL_WAIT_TIMEOUT) {
            const milliseconds own{mysql_get_timeout_value_ms(mysql)};
            if (own <= wait) {
                wait = own;
                ownTimeout = true;
            }
        }
        pollfd socket{mysql_get_socket(mysql), pollEvents(status), 0};
        const int n = ::poll(&socket, 1, int(std::min<milliseconds::rep>(wait.count(), INT_MAX)));
        if (n > 0) {
            if (const int ready = readyEvents(socket.revents, status))
                return ready;
        } else if (n == 0 && ownTimeout) {
            return MYSQL_WAIT_TIMEOUT;
        }
    }
}

// Runs a non-blocking call from the status its _start returned to its end:
// `resume(ready)` is its _cont. True when the deadline cut it short.
template <class Resume>
bool finishBy(MYSQL* mysql, int status, Clock::time_point deadline, Resume resume)
{
    bool late = false;
    while (status != 0) {
        const int ready = awaitSocket(mysql, status, deadline);
        late = late || ready == MYSQL_WAIT_TIMEOUT;
        status = resume(ready);
    }
    return late;
}

// The client's texts name user and host but never the password. `late`
// tells a deadline that ran out, which the client's text would not.
EZSQLException clientError(MYSQL* mysql, const char* fallback, const std::string& late = {})
{
    const char* text = mysql_error(mysql);
    const int code = int(mysql_errno(mysql));
    const std::string note = late.empty() ? "" : " (" + late + ")";
    if (text && *text)
        return EZSQLException(code, std::string("SQL Error: ") + text + note);
    return EZSQLException(code, fallback + note);
}

std::string lateNote(bool late, const char* what, std::chrono::seconds bound)
{
    return late ? std::string(what) + " within " + std::to_string(bound.count()) + " s" : std::string();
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

    mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr); // the library's own stack size
    // The library then asks for a time-out with every wait, which is how the deadline ends it.
    setTimeout(mysql, MYSQL_OPT_CONNECT_TIMEOUT, ConnectTimeout);
    setTimeout(mysql, MYSQL_OPT_READ_TIMEOUT, StatementTimeout);
    setTimeout(mysql, MYSQL_OPT_WRITE_TIMEOUT, StatementTimeout);
    // Part of the login: a statement held by locks then fails on the server,
    // with nothing stored, before the client gives up on it.
    const std::string lockWait = std::to_string(LockWaitTimeout.count());
    const std::string sessionSettings =
        "SET SESSION lock_wait_timeout = " + lockWait + ", innodb_lock_wait_timeout = " + lockWait;
    mysql_options(mysql, MYSQL_INIT_COMMAND, sessionSettings.c_str());

    const DatabaseEndpoint endpoint = ParseHostName(HostName, Port);
    if (endpoint.explicitPort) {
        // "localhost" would otherwise mean the local socket, and the port be ignored.
        const unsigned int tcp = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &tcp);
    }
    const auto deadline = Clock::now() + ConnectTimeout;
    MYSQL* connected = nullptr;
    const int status = mysql_real_connect_start(&connected, mysql, endpoint.host.c_str(), User.c_str(),
                                                Password.c_str(), Database.empty() ? nullptr : Database.c_str(),
                                                endpoint.port, nullptr, 0);
    const bool late = finishBy(mysql, status, deadline,
                               [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
    if (!connected) {
        EZSQLException error = clientError(mysql, "Cannot connect to SQL server",
                                           lateNote(late, "not connected", ConnectTimeout));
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
    const auto deadline = Clock::now() + Connection->StatementTimeout;
    bool late = false;
    const auto error = [&] {
        return clientError(mysql, "SQL Error: unknown error", lateNote(late, "not answered", Connection->StatementTimeout));
    };
    int failed = 0;
    late = finishBy(mysql, mysql_real_query_start(&failed, mysql, statement.data(), statement.size()), deadline,
                    [&](int ready) { return mysql_real_query_cont(&failed, mysql, ready); });
    if (failed)
        throw error();
    // A statement that yields rows would otherwise block the next one.
    MYSQL_RES* result = nullptr;
    late = finishBy(mysql, mysql_store_result_start(&result, mysql), deadline,
                    [&](int ready) { return mysql_store_result_cont(&result, mysql, ready); });
    if (result)
        mysql_free_result(result);
    else if (mysql_field_count(mysql) != 0)
        throw error();
}
