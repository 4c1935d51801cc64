#pragma once
// Database connection and query components over MariaDB Connector/C.

#include <string>
#include <vector>

struct st_mysql;

class TZConnection {
public:
    TZConnection() = default;
    ~TZConnection(); // disconnects
    TZConnection(const TZConnection&) = delete;
    TZConnection& operator=(const TZConnection&) = delete;

    std::string Protocol, HostName, Database, User, Password;
    int Port = 0; // 0 means 3306; "host:port" in HostName overrides it

    bool Connected() const { return mysql_ != nullptr; }
    /// Opens one connection (connect time-out 0, no statement of its own);
    /// does nothing when connected. Throws EZSQLException "SQL Error: <text>"
    /// (code = the client's error number) or "Cannot connect to SQL server"
    /// when the client gives no text; leaves no connection open then. The
    /// password never appears in an error text.
    void Connect();
    /// Ends the open connection; does nothing when none is open.
    void Disconnect();

    st_mysql* Handle() const { return mysql_; }

private:
    st_mysql* mysql_ = nullptr;
};

class TZQuery {
public:
    TZConnection* Connection = nullptr; // not owned
    std::vector<std::string> SQL;       // the statement's lines
    /// Connects first when needed, then sends the lines joined by "\n" as one
    /// statement. Throws EZSQLException "SQL Error: <server text>".
    void ExecSQL();
};
