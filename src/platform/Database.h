#pragma once
// Database connection and query components over MariaDB Connector/C.
//
// One TZConnection owns at most one client connection at a time. Nothing is
// sent to the server except what a TZQuery executes: no session settings and
// no transaction statements, so every statement is committed by the server's
// autocommit.

#include <chrono>
#include <string>
#include <vector>

struct st_mysql;

/// Where a HostName setting points the client library.
struct DatabaseEndpoint {
    std::string host;
    unsigned port = 0;
    /// The text named the port, so TCP is used even for "localhost", which
    /// the client library would otherwise take as its local socket.
    bool explicitPort = false;
    bool operator==(const DatabaseEndpoint&) const = default;
};

/// Splits a HostName setting: "host:port" (one colon) and "[address]:port"
/// (an IPv6 address) name the port, a decimal 1-65535. Any other text,
/// a bare IPv6 address included, is the host as it is, on `defaultPort`
/// (3306 when not above 0). Never throws.
DatabaseEndpoint ParseHostName(const std::string& hostName, int defaultPort);

class TZConnection {
public:
    TZConnection() = default;
    /// Closes the open connection, if any.
    ~TZConnection();
    TZConnection(const TZConnection&) = delete;
    TZConnection& operator=(const TZConnection&) = delete;

    /// Only "mysql" is served; the connection does not look at it.
    std::string Protocol;
    /// Server host, split by ParseHostName: a port given there is reached
    /// over TCP; any other text goes to the client library as it is.
    std::string HostName;
    /// Default database of the session; empty means none.
    std::string Database;
    std::string User;
    std::string Password;
    /// 0 means 3306. A port in HostName takes precedence.
    int Port = 0;

    /// Bounds of the client library's waits, whole seconds: the connect
    /// (reaching the server and its greeting), and each read and write of a
    /// statement's exchange. A server that does not answer within them fails
    /// the call instead of holding it for good.
    std::chrono::seconds ConnectTimeout{10};
    std::chrono::seconds ReadTimeout{30};
    std::chrono::seconds WriteTimeout{30};

    bool Connected() const { return mysql_ != nullptr; }

    /// Opens one connection over TCP/IP or, for "localhost" without a port,
    /// the client's default socket, bounded by the time-outs above. Does
    /// nothing when connected. Throws EZSQLException "SQL Error: <client text>"
    /// with the client's error number as ErrorCode, or "Cannot connect to SQL
    /// server" when the client gives no text; no connection is left open then.
    void Connect();

    /// Closes the open connection; does nothing when none is open and never
    /// throws.
    void Disconnect();

    /// The client handle while connected, else null. Owned by the connection.
    st_mysql* Handle() const { return mysql_; }

private:
    st_mysql* mysql_ = nullptr;
};

class TZQuery {
public:
    TZConnection* Connection = nullptr; ///< Not owned; must outlive ExecSQL.
    std::vector<std::string> SQL;       ///< The statement, one text per line.

    /// Connects first when the connection is closed, then sends the lines
    /// joined by "\n" as one statement; a result set it yields is discarded.
    /// Throws EZSQLException "SQL Error: <text>" with the error number as
    /// ErrorCode when the server refuses it, or when it does not answer within
    /// the connection's read or write time-out (the client then drops the
    /// link, and the server gives up the statement once it notices). Either
    /// way the connection counts as open until it is disconnected. Throws
    /// Exception when no Connection is assigned.
    void ExecSQL();
};
