#pragma once
// Database connection and query components over MariaDB Connector/C.
//
// One TZConnection owns at most one client connection at a time. Nothing is
// sent to the server except what a TZQuery executes: no session settings and
// no transaction statements, so every statement is committed by the server's
// autocommit.

#include <string>
#include <vector>

struct st_mysql;

class TZConnection {
public:
    TZConnection() = default;
    /// Closes the open connection, if any.
    ~TZConnection();
    TZConnection(const TZConnection&) = delete;
    TZConnection& operator=(const TZConnection&) = delete;

    /// Only "mysql" is served; the connection does not look at it.
    std::string Protocol;
    /// Server host. "host:port" (one colon, a decimal port 1-65535) connects
    /// to that port; any other text goes to the client library as it is.
    std::string HostName;
    /// Default database of the session; empty means none.
    std::string Database;
    std::string User;
    std::string Password;
    /// 0 means 3306. A port in HostName takes precedence.
    int Port = 0;

    bool Connected() const { return mysql_ != nullptr; }

    /// Opens one connection over TCP/IP or, for "localhost", the client's
    /// default socket, with no connect time-out of its own. Does nothing when
    /// connected. Throws EZSQLException "SQL Error: <client text>" with the
    /// client's error number as ErrorCode, or "Cannot connect to SQL server"
    /// when the client gives no text; no connection is left open then.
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
    /// Throws EZSQLException "SQL Error: <server text>" with the server's error
    /// number as ErrorCode; the connection stays open then. Throws Exception
    /// when no Connection is assigned.
    void ExecSQL();
};
