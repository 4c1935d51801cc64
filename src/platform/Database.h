#pragma once
// Database connection and query components over MariaDB Connector/C.
//
// One TZConnection owns at most one client connection at a time. Nothing is
// sent to the server except the lock waits of the session, set at login, and
// what a TZQuery executes: no transaction statements, so every statement is
// committed by the server's autocommit. Every wait runs on the calling thread.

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

    /// Bounds of the whole wait, from the first byte sent to the last byte
    /// received: the connect (reaching the server, its greeting, the login
    /// and the session settings) and a statement's exchange. However the
    /// server trickles its bytes, the call fails once they pass.
    std::chrono::seconds ConnectTimeout{10};
    std::chrono::seconds StatementTimeout{30};
    /// How long the server lets a statement of the session wait for a lock
    /// (lock_wait_timeout for the table, innodb_lock_wait_timeout for rows).
    /// An INSERT may wait once for the table, once for its auto-increment
    /// lock and once for the rows, and three times this stays below
    /// StatementTimeout: a statement held by locks fails on the server, with
    /// nothing stored, before the client gives up on it.
    std::chrono::seconds LockWaitTimeout{9};

    bool Connected() const { return mysql_ != nullptr; }

    /// Opens one connection over TCP/IP or, for "localhost" without a port,
    /// the client's default socket, within ConnectTimeout, and sets the
    /// session's lock waits. Does nothing when connected. Throws
    /// EZSQLException "SQL Error: <client text>" with the client's error
    /// number as ErrorCode, or "Cannot connect to SQL server" when the client
    /// gives no text; when the time is up the text ends in " (not connected
    /// within <n> s)". No connection is left open then. Looking up the host name
    /// happens inside the client library, which no deadline can cut short:
    /// only the system's resolver bounds it.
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
    /// ErrorCode when the server refuses it (a lock wait that ran out among
    /// them: the statement stored nothing), or when its answer is not all in
    /// within the connection's StatementTimeout: the text then ends in " (not
    /// answered within <n> s)", the client drops the link, and whether the
    /// server completed the statement is unknown. Either
    /// way the connection counts as open until it is disconnected. Throws
    /// Exception when no Connection is assigned.
    void ExecSQL();
};
