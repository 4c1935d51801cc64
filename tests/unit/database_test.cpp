// The host name's parts, then live tests against the MariaDB server that the
// test scripts start: VELKARAN_TEST_DB_HOST/PORT name it,
// VELKARAN_TEST_DB_USER/PASSWORD are the application's login and
// VELKARAN_TEST_DB_SOCKET is the admin socket, where the invoking OS user
// (root in CI) logs in without a password.

#include "Database.h"
#include "DatabaseInsert.h"
#include "Exceptions.h"

#include "../support/delayed_action.h"
#include "../support/silent_listener.h"
#include "../support/trickle_proxy.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One row for ParseHostName: a host name and a separate port property, with the endpoint that is
// expected back. In the table, the endpoint's third field is true exactly in the rows where a port
// was taken from the name.
struct HostCase {
    const char* name;
    const char* hostName;
    int port;
    DatabaseEndpoint endpoint;
};

// gtest uses this to name a failing row instead of dumping the struct's bytes.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class HostNameParts : public testing::TestWithParam<HostCase> {};

TEST_P(HostNameParts, SplitsOnlyAWellFormedPort)
{
    EXPECT_EQ(ParseHostName(GetParam().hostName, GetParam().port), GetParam().endpoint);
}

// A port is split off only after a last colon followed by plain decimal digits in 1..65535, or
// after "]:" for a bracketed address. Otherwise the whole name stays as the host, and the port
// property is used, with 0 meaning 3306. A port in the name wins over the property, as in the
// BracketedIpv6AndPort row.
INSTANTIATE_TEST_SUITE_P(
    Table, HostNameParts,
    testing::Values(
        HostCase{"NameAndPort", "db.example:3307", 0, {"db.example", 3307, true}},
        HostCase{"LocalhostAndPort", "localhost:3307", 0, {"localhost", 3307, true}},
        HostCase{"Ipv4AndHighestPort", "127.0.0.1:65535", 0, {"127.0.0.1", 65535, true}},
        HostCase{"BracketedIpv6AndPort", "[::1]:1", 3310, {"::1", 1, true}},
        HostCase{"EmptyHostAndPort", ":3307", 0, {"", 3307, true}},
        HostCase{"LocalhostAlone", "localhost", 0, {"localhost", 3306, false}},
        HostCase{"PortProperty", "db", 3310, {"db", 3310, false}},
        HostCase{"Empty", "", 0, {"", 3306, false}},
        HostCase{"BareIpv6", "2001:db8::7", 0, {"2001:db8::7", 3306, false}},
        HostCase{"BracketedIpv6Alone", "[::1]", 0, {"[::1]", 3306, false}},
        HostCase{"BracketedIpv6EmptyPort", "[::1]:", 0, {"[::1]:", 3306, false}},
        HostCase{"TextAfterTheBracket", "[::1]x:5", 0, {"[::1]x:5", 3306, false}},
        HostCase{"PortZero", "db:0", 0, {"db:0", 3306, false}},
        HostCase{"PortTooHigh", "db:65536", 0, {"db:65536", 3306, false}},
        HostCase{"PortWithSign", "db:+5", 0, {"db:+5", 3306, false}},
        HostCase{"PortWithBlank", "db: 5", 0, {"db: 5", 3306, false}},
        HostCase{"PortInHex", "db:0x10", 0, {"db:0x10", 3306, false}}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

using Bytes = std::array<std::uint8_t, 14>;
using Rows = std::vector<std::vector<std::string>>;

// id 42, readings 500 and -2, clock 256000000.
constexpr Bytes kExample{0x00, 0x2A, 0x00, 0x00, 0x01, 0xF4, 0xFF, 0xFF, 0xFF, 0xFE, 0x0F, 0x42, 0x40, 0x00};
// The ends of each column's range.
constexpr Bytes kExtremes{0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00};

// Created and dropped only by the settings test; used to show that the row ignores the configured
// database.
constexpr const char* kOtherDatabase = "velkaran_test_other";

struct ServerEnv {
    std::string host, port, socket, user, password;
};

// Looks up every variable before giving up, so the failure message lists all missing names at
// once, separated by commas. The result is empty when any one of them is unset.
std::optional<ServerEnv> readServerEnv(std::string& missing)
{
    ServerEnv env;
    const std::pair<const char*, std::string*> vars[] = {
        {"VELKARAN_TEST_DB_HOST", &env.host},     {"VELKARAN_TEST_DB_PORT", &env.port},
        {"VELKARAN_TEST_DB_SOCKET", &env.socket}, {"VELKARAN_TEST_DB_USER", &env.user},
        {"VELKARAN_TEST_DB_PASSWORD", &env.password}};
    for (const auto& [name, target] : vars) {
        if (const char* value = std::getenv(name))
            *target = value;
        else
            missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty())
        return std::nullopt;
    return env;
}

// A client session of the test's own, used to look at the server's side.
class Session {
public:
    // Connects with no default database. The admin sessions pass host "localhost", port 0 and the
    // socket path, so they log in over the socket with a null password.
    Session(const char* host, const char* user, const char* password, unsigned port, const char* socket)
        : mysql_(mysql_init(nullptr))
    {
        if (!mysql_real_connect(mysql_, host, user, password, nullptr, port, socket, 0))
            throw std::runtime_error(std::string("test session: ") + mysql_error(mysql_));
    }
    ~Session() { mysql_close(mysql_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Statements with no result set, such as TRUNCATE, DROP or LOCK, return an empty Rows. SQL
    // NULLs come back as the text "NULL", so every cell is a string.
    Rows query(const std::string& sql)
    {
        if (mysql_query(mysql_, sql.c_str()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(mysql_));
        Rows rows;
        MYSQL_RES* result = mysql_store_result(mysql_);
        if (!result)
            return rows;
        const unsigned columns = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            rows.emplace_back();
            for (unsigned i = 0; i < columns; ++i)
                rows.back().push_back(row[i] ? row[i] : "NULL");
        }
        mysql_free_result(result);
        return rows;
    }

private:
    MYSQL* mysql_;
};

// A loopback TCP port of the system's choice. Closed: bound but not
// listening, so connects are refused. Full: listening with its accept queue
// filled, so further connects stay half open, their SYNs dropped, as towards
// a host that has gone off the network.
class LoopbackPort {
public:
    enum State { Closed, Full };

    // Binding to port 0 lets the system pick a free port, and getsockname then reads it back. In
    // the Full state, the listen backlog is 0 and three filler connects are never accepted. The
    // fillers are nonblocking, so connect returns at once while the handshake is still in
    // progress, and its result is not checked.
    explicit LoopbackPort(State state) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || (state == Full && ::listen(fd_, 0) != 0))
            throw std::runtime_error("cannot reserve a loopback port");
        port_ = ntohs(address.sin_port);
        if (state == Full) {
            for (int i = 0; i < 3; ++i) {
                fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                ::connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            std::this_thread::sleep_for(200ms); // their handshakes end in the background
        }
    }
    // The fillers are closed before the bound socket, which also releases the reserved port.
    ~LoopbackPort()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
    std::vector<int> fillers_;
};

struct Settings {
    std::string database, hostName, user, password;
};

// Escapes backslashes and double quotes for a .reg string value: the text p"w\d becomes "p\"w\\d",
// quotes included.
std::string regQuoted(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// A fixture for live tests against a real server. Each test gets a temporary directory holding the
// settings hive, and VELKARAN_HKLM points at that hive. An admin session truncates the target
// table, and a connection and query persist across the insert calls of one test.
class DatabaseInsertLive : public testing::Test {
protected:
    void SetUp() override
    {
        std::string missing;
        const auto env = readServerEnv(missing);
        // A fatal failure in SetUp keeps gtest from running the test body, but TearDown still
        // runs. That is why TearDown checks whether dir_ was ever set.
        ASSERT_TRUE(env) << "the test database server is not set up; missing " << missing
                         << " (scripts/test starts one)";
        env_ = *env;

        // mkdtemp replaces the XXXXXX in the array itself, so dir_ is read from pattern
        // afterwards.
        char pattern[] = "/tmp/velkaran-db-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The earlier value is kept so that TearDown can restore it, or remove the variable if
        // there was none.
        if (const char* previous = std::getenv("VELKARAN_HKLM"))
            previousHive_ = previous;
        setenv("VELKARAN_HKLM", (dir_ / "HKEY_LOCAL_MACHINE.reg").c_str(), 1);

        // The admin login name is the effective OS user's name, which the server accepts over the
        // socket without a password.
        const passwd* me = getpwuid(geteuid());
        ASSERT_NE(me, nullptr);
        adminUser_ = me->pw_name;
        admin_.emplace("localhost", adminUser_.c_str(), nullptr, 0, env_.socket.c_str());
        // Starting from an empty table lets every test count its own rows from zero.
        admin_->query("TRUNCATE TABLE `rq48t`.`rq48tdbnew`");
        writeSettings(goodSettings());
    }

    void TearDown() override
    {
        // Disconnecting first ends the server session before the hive is removed and the variable
        // is reset.
        connection_.Disconnect();
        if (previousHive_)
            setenv("VELKARAN_HKLM", previousHive_->c_str(), 1);
        else
            unsetenv("VELKARAN_HKLM");
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    Settings goodSettings() const
    {
        // The host and port are joined into one HostName, as a user would type them, so
        // ParseHostName has to split them.
        return {"rq48t", env_.host + ":" + env_.port, env_.user, env_.password};
    }

    void writeHive(const std::string& sections)
    {
        // trunc replaces the whole hive on every write. binary keeps the CRLF line ends exactly as
        // written.
        std::ofstream out(dir_ / "HKEY_LOCAL_MACHINE.reg", std::ios::binary | std::ios::trunc);
        out << "Windows Registry Editor Version 5.00\r\n\r\n" << sections;
    }

    void writeSettings(const Settings& s)
    {
        writeHive("[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\r\n"
                  "\"Database\"=" + regQuoted(s.database) + "\r\n"
                  "\"HostName\"=" + regQuoted(s.hostName) + "\r\n"
                  "\"User\"=" + regQuoted(s.user) + "\r\n"
                  "\"Password\"=" + regQuoted(s.password) + "\r\n\r\n");
    }

    void insert(const Bytes& data)
    {
        // Reuses the fixture's connection_ and query_, so each call meets whatever the previous
        // call left open. The message callback collects texts instead of showing them.
        InsertDatagram(connection_, query_, data.data(),
                       [this](const std::string& text) { messages_.push_back(text); });
    }

    unsigned long connectionId() const
    {
        // Returns 0 when not connected. Otherwise it is the server's thread id, the same number as
        // the ID column of PROCESSLIST.
        return connection_.Connected() ? mysql_thread_id(connection_.Handle()) : 0;
    }

    // USER and DB of a server thread, or nothing once it has ended.
    std::optional<std::vector<std::string>> serverThread(unsigned long id)
    {
        // The empty string stands in for a NULL DB, so a session without a default database still
        // yields two cells.
        const Rows rows = admin_->query("SELECT USER, IFNULL(DB, '') FROM information_schema.PROCESSLIST"
                                        " WHERE ID = " + std::to_string(id));
        if (rows.empty())
            return std::nullopt;
        return rows.front();
    }

    // The server ends a session shortly after the client's quit arrives.
    bool serverThreadEnds(unsigned long id)
    {
        // Polls every 20 ms, for about 10 s at most, before reporting that the thread is still
        // there.
        for (int i = 0; i < 500; ++i) {
            if (!serverThread(id))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Rows storedRows(const std::string& schema = "rq48t")
    {
        // Ordering by row_id gives insertion order, so tests can compare whole sequences and take
        // back() as the newest row.
        return admin_->query("SELECT `id`, `AI0`, `AI1`, `Time` FROM `" + schema
                             + "`.`rq48tdbnew` ORDER BY `row_id`");
    }

    ServerEnv env_;
    std::string adminUser_;
    fs::path dir_;
    std::optional<std::string> previousHive_;
    std::optional<Session> admin_;
    TZConnection connection_;
    TZQuery query_;
    std::vector<std::string> messages_;
};

// Each stored column as the server's text; these must match the decoded values of kExample and
// kExtremes.
const std::vector<std::string> kExampleRow{"42", "500", "-2", "256000000"};
const std::vector<std::string> kExtremesRow{"65535", "-2147483648", "2147483647", "-2147483648"};

TEST_F(DatabaseInsertLive, EachDatagramAddsOneRowWithItsDecodedValues)
{
    // Preset with stale statements, to prove that the call replaces SQL rather than appending to
    // it.
    query_.SQL = {"SELECT 1", "-- left over"};
    insert(kExample);

    EXPECT_EQ(storedRows(), Rows{kExampleRow});
    EXPECT_EQ(query_.SQL, std::vector<std::string>{InsertStatement(kExample.data())});
    EXPECT_TRUE(connection_.Connected());
    // The connection's protocol after a call is "mysql".
    EXPECT_EQ(connection_.Protocol, "mysql");
    EXPECT_TRUE(messages_.empty());

    insert(kExtremes);
    EXPECT_EQ(storedRows(), (Rows{kExampleRow, kExtremesRow}));
}

TEST_F(DatabaseInsertLive, EachCallClosesThePreviousConnectionAndOpensItsOwn)
{
    insert(kExample);
    const unsigned long first = connectionId();
    ASSERT_NE(first, 0u);
    // Idle between datagrams, still open on the server.
    EXPECT_EQ(serverThread(first), (std::vector<std::string>{env_.user, "rq48t"}));

    insert(kExample);
    const unsigned long second = connectionId();
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    // The first session ends only because the second call closed it; being idle did not end it, as
    // the check above shows.
    EXPECT_TRUE(serverThreadEnds(first));
    EXPECT_TRUE(serverThread(second));
    EXPECT_EQ(storedRows().size(), 2u);
}

TEST_F(DatabaseInsertLive, SettingsAreReadAnewAndTheRowStillGoesToRq48t)
{
    // Another database with a table of the same name, which must stay empty.
    const std::string account = [&] {
        // Logs in as the application's own account over TCP to learn the account name the server
        // matched, for the GRANT below.
        Session app(env_.host.c_str(), env_.user.c_str(), env_.password.c_str(),
                    unsigned(std::stoi(env_.port)), nullptr);
        const std::string current = app.query("SELECT CURRENT_USER()").at(0).at(0);
        // rfind takes the last '@', so a user name that contains '@' still splits at the host
        // part. For example, app@% becomes 'app'@'%'.
        const auto at = current.rfind('@');
        return "'" + current.substr(0, at) + "'@'" + current.substr(at + 1) + "'";
    }();
    admin_->query(std::string("DROP DATABASE IF EXISTS `") + kOtherDatabase + "`");
    admin_->query(std::string("CREATE DATABASE `") + kOtherDatabase + "`");
    // Drops the extra database when the scope ends, also when a query throws or an ASSERT returns
    // early.
    struct DropOther {
        Session& admin;
        ~DropOther() { admin.query(std::string("DROP DATABASE IF EXISTS `") + kOtherDatabase + "`"); }
    } dropOther{*admin_};
    admin_->query(std::string("CREATE TABLE `") + kOtherDatabase + "`.`rq48tdbnew` LIKE `rq48t`.`rq48tdbnew`");
    admin_->query(std::string("GRANT INSERT, SELECT ON `") + kOtherDatabase + "`.* TO " + account);

    insert(kExample);
    EXPECT_EQ(serverThread(connectionId()), (std::vector<std::string>{env_.user, "rq48t"}));

    Settings other = goodSettings();
    other.database = kOtherDatabase;
    writeSettings(other);
    insert(kExample);

    // The configured database is applied to the session, yet the row lands in rq48t, because the
    // statement names its schema.
    EXPECT_EQ(connection_.Database, kOtherDatabase);
    EXPECT_EQ(serverThread(connectionId()), (std::vector<std::string>{env_.user, kOtherDatabase}));
    EXPECT_EQ(storedRows().size(), 2u);
    EXPECT_TRUE(storedRows(kOtherDatabase).empty());
}

// settings builds the refused settings from the good ones and the closed port. errorCode 0 accepts
// any nonzero code.
struct RefusedConnect {
    const char* name;
    Settings (*settings)(const Settings& good, int closedPort);
    int errorCode; // 0: any
};

void PrintTo(const RefusedConnect& c, std::ostream* out) { *out << c.name; }

class RefusedConnectLive : public DatabaseInsertLive, public testing::WithParamInterface<RefusedConnect> {};

TEST_P(RefusedConnectLive, ThrowsTheClientErrorWithoutThePasswordAndTheNextCallStartsAfresh)
{
    // This connection is still open when the failing call starts, so the checks after it show that
    // the call closed it anyway.
    insert(kExample); // a connection that the refused call has to close
    const unsigned long earlier = connectionId();

    // The port stays reserved for the whole failing call, so nothing else can start listening on
    // it in the meantime.
    const LoopbackPort closedPort(LoopbackPort::Closed);
    const Settings refused = GetParam().settings(goodSettings(), closedPort.port());
    writeSettings(refused);
    try {
        insert(kExample);
        FAIL() << "the connect was not refused";
    } catch (const EZSQLException& e) {
        const std::string text = e.Message();
        // rfind with start position 0 matches only at the beginning, so this is a prefix check.
        EXPECT_EQ(text.rfind("SQL Error: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("SQL Error: ").size());
        // Neither password may appear anywhere in the message, even though the refused one is the
        // one the call used.
        EXPECT_EQ(text.find(refused.password), std::string::npos) << text;
        EXPECT_EQ(text.find(env_.password), std::string::npos) << text;
        if (GetParam().errorCode)
            EXPECT_EQ(e.ErrorCode, GetParam().errorCode) << text;
        else
            EXPECT_NE(e.ErrorCode, 0) << text;
    }
    EXPECT_FALSE(connection_.Connected());
    // The earlier session ends even though the new connect failed, so the previous connection is
    // closed before connecting.
    EXPECT_TRUE(serverThreadEnds(earlier));
    EXPECT_EQ(storedRows().size(), 1u);

    writeSettings(goodSettings());
    insert(kExample);
    EXPECT_TRUE(connection_.Connected());
    EXPECT_EQ(storedRows().size(), 2u);
}

// Only the wrong password pins an exact error code; the other two rows just need a client error
// code other than 0.
INSTANTIATE_TEST_SUITE_P(
    Connect, RefusedConnectLive,
    testing::Values(
        RefusedConnect{"WrongPassword",
                       [](const Settings& good, int) {
                           Settings s = good;
                           s.password = "Wr9jgDvnrv1uj3775";
                           return s;
                       },
                       1045},
        RefusedConnect{"UnknownDatabase",
                       [](const Settings& good, int) {
                           Settings s = good;
                           s.database = "velkaran_no_such_database";
                           return s;
                       },
                       0},
        RefusedConnect{"NoServerOnThePort",
                       [](const Settings& good, int closedPort) {
                           Settings s = good;
                           s.hostName = "127.0.0.1:" + std::to_string(closedPort);
                           return s;
                       },
                       0}),
    [](const testing::TestParamInfo<RefusedConnect>& info) { return std::string(info.param.name); });

TEST_F(DatabaseInsertLive, RefusedStatementKeepsTheConnectionOpenUntilTheNextCall)
{
    admin_->query("RENAME TABLE `rq48t`.`rq48tdbnew` TO `rq48t`.`rq48tdbnew_parked`");
    // Renames the table back exactly once: either when called during the test, or from the
    // destructor if the test ends first. std::exchange marks it done and returns the previous
    // flag.
    struct Restore {
        Session& admin;
        bool done = false;
        void operator()()
        {
            if (!std::exchange(done, true))
                admin.query("RENAME TABLE `rq48t`.`rq48tdbnew_parked` TO `rq48t`.`rq48tdbnew`");
        }
        ~Restore() { (*this)(); }
    } restore{*admin_};

    try {
        insert(kExample);
        FAIL() << "the statement was not refused";
    } catch (const EZSQLException& e) {
        // The server's own text and code pass through unchanged, apart from the "SQL Error: "
        // prefix.
        EXPECT_EQ(e.Message(), "SQL Error: Table 'rq48t.rq48tdbnew' doesn't exist");
        EXPECT_EQ(e.ErrorCode, 1146);
    }
    // A refused statement leaves the session open; it is closed only by the next call, as the
    // checks after restore() show.
    ASSERT_TRUE(connection_.Connected());
    const unsigned long refused = connectionId();
    EXPECT_TRUE(serverThread(refused));

    restore();
    insert(kExample);
    EXPECT_NE(connectionId(), refused);
    EXPECT_TRUE(serverThreadEnds(refused));
    EXPECT_EQ(storedRows(), Rows{kExampleRow});
}

TEST_F(DatabaseInsertLive, MissingKeyShowsTheMessageClosesTheConnectionAndStoresNothing)
{
    insert(kExample);
    const unsigned long earlier = connectionId();

    // The hive has a section, but not the MySQL settings key, so the call reports through the
    // message callback instead of throwing.
    writeHive("[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\r\n\"Port\"=\"5000\"\r\n\r\n");
    EXPECT_NO_THROW(insert(kExample));

    // The exact text is delivered once per call, with no connect attempted.
    EXPECT_EQ(messages_, std::vector<std::string>{"Необходимо ввести данные конфигурации MySQL."});
    EXPECT_FALSE(connection_.Connected());
    EXPECT_TRUE(serverThreadEnds(earlier));
    EXPECT_EQ(storedRows().size(), 1u);

    insert(kExample); // the message comes with every datagram
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_EQ(storedRows().size(), 1u);
}

TEST_F(DatabaseInsertLive, SettingThatIsNotTextThrowsWithTheConnectionClosed)
{
    insert(kExample);
    const unsigned long earlier = connectionId();

    // HostName is a dword, not a string, so reading it throws ERegistryException. The earlier
    // connection is still closed, and no message is sent.
    writeHive("[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\r\n"
              "\"Database\"=\"rq48t\"\r\n"
              "\"HostName\"=dword:00000001\r\n"
              "\"User\"=\"x\"\r\n"
              "\"Password\"=\"y\"\r\n\r\n");
    try {
        insert(kExample);
        FAIL() << "a non-text setting was accepted";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'HostName'");
    }
    EXPECT_FALSE(connection_.Connected());
    EXPECT_TRUE(serverThreadEnds(earlier));
    EXPECT_EQ(storedRows().size(), 1u);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(DatabaseInsertLive, LocalhostWithAPortConnectsOverTcpToThatPort)
{
    Settings local = goodSettings();
    local.hostName = "localhost:" + env_.port;
    writeSettings(local);
    insert(kExample);

    // Over the socket, PROCESSLIST would show the HOST as just "localhost". Over TCP it shows the
    // client's address and port, so the prefix proves which transport was used.
    EXPECT_EQ(storedRows(), Rows{kExampleRow});
    // The local socket would show as "localhost", TCP from loopback with the client's port.
    const Rows host = admin_->query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = "
                                    + std::to_string(connectionId()));
    ASSERT_EQ(host.size(), 1u);
    EXPECT_TRUE(host[0][0].starts_with("127.0.0.1:")) << host[0][0];
}

// prefix plus the listener's port forms the HostName. family picks which loopback address the
// listener binds.
struct SilentHost {
    const char* name;
    int family;
    const char* prefix; // the port follows
};

void PrintTo(const SilentHost& h, std::ostream* out) { *out << h.name; }

class SilentServerLive : public DatabaseInsertLive, public testing::WithParamInterface<SilentHost> {};

// Also shows where each form of the host name connects: only the listener sees the attempt.
TEST_P(SilentServerLive, ConnectTimesOutAndTheNextCallStartsAfresh)
{
    insert(kExample);
    const unsigned long earlier = connectionId();

    // The 60 s guard resets queued connections, so a client that never times out fails instead of
    // blocking the suite.
    SilentListener silent(GetParam().family, 60s);
    Settings hung = goodSettings();
    hung.hostName = GetParam().prefix + std::to_string(silent.port());
    writeSettings(hung);
    // This bound is smaller than the guard's delay, so a connect that honours it gives up before
    // the guard fires.
    connection_.ConnectTimeout = 1s;
    try {
        insert(kExample);
        FAIL() << "the connect did not fail";
    } catch (const EZSQLException& e) {
        EXPECT_EQ(e.ErrorCode, CR_SERVER_LOST) << e.Message();
        EXPECT_TRUE(e.Message().starts_with("SQL Error: ")) << e.Message();
        EXPECT_TRUE(e.Message().ends_with(" (not connected within 1 s)")) << e.Message();
    }
    EXPECT_FALSE(silent.stopGuard()) << "the connect outlasted its time-out";
    // Exactly one connection reached the listener. So each host form, including localhost with a
    // port, went to that address family's loopback over TCP.
    EXPECT_EQ(silent.takeConnections(), 1) << "the connect did not go to the host and port named";
    EXPECT_FALSE(connection_.Connected());
    EXPECT_TRUE(serverThreadEnds(earlier));

    writeSettings(goodSettings());
    insert(kExample);
    EXPECT_EQ(storedRows().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    HostForms, SilentServerLive,
    testing::Values(SilentHost{"Ipv4", AF_INET, "127.0.0.1:"}, SilentHost{"Localhost", AF_INET, "localhost:"},
                    SilentHost{"BracketedIpv6", AF_INET6, "[::1]:"}),
    [](const testing::TestParamInfo<SilentHost>& info) { return std::string(info.param.name); });

TEST_F(DatabaseInsertLive, ConnectNeverAcceptedFailsWithinItsBound)
{
    // The accept queue is full, so the connect never completes its handshake, unlike the silent
    // listener case, where it completes but gets no bytes.
    const LoopbackPort unreachable(LoopbackPort::Full);
    Settings gone = goodSettings();
    gone.hostName = "127.0.0.1:" + std::to_string(unreachable.port());
    writeSettings(gone);
    connection_.ConnectTimeout = 2s;
    const auto start = std::chrono::steady_clock::now();
    try {
        insert(kExample);
        FAIL() << "the connect did not fail";
    } catch (const EZSQLException& e) {
        EXPECT_TRUE(e.Message().ends_with(" (not connected within 2 s)")) << e.Message();
    }
    // The 2 s bound plus a 2 s margin; a connect that only ended through the system's own retries
    // would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(connection_.Connected());
}

// One slow phase: trigger gives the text the client must have sent before the server's bytes start
// to trickle. statement selects the expected message suffix and whether the connection stays open.
struct SlowPhase {
    const char* name;
    // What the client sends before the server's bytes begin to trickle; empty: from the start.
    std::string (*trigger)(const ServerEnv& env);
    bool statement; // the statement's exchange, not the connect's
};

void PrintTo(const SlowPhase& p, std::ostream* out) { *out << p.name; }

class TrickledAnswerLive : public DatabaseInsertLive, public testing::WithParamInterface<SlowPhase> {};

// Every byte comes well within the bound, as a link that is slow but alive
// would bring it; only the whole phase outlasts it.
TEST_P(TrickledAnswerLive, ThePhaseFailsOnceItsBoundHasPassed)
{
    constexpr auto kBound = 2s;
    constexpr auto kPause = 700ms; // even an OK packet (11 bytes) takes 7.7 s
    // Relays to the real server, so every phase before the trigger runs at full speed.
    TrickleProxy proxy(std::uint16_t(std::stoi(env_.port)), GetParam().trigger(env_), kPause);
    Settings slow = goodSettings();
    slow.hostName = "127.0.0.1:" + std::to_string(proxy.port());
    writeSettings(slow);
    connection_.ConnectTimeout = kBound;
    connection_.StatementTimeout = kBound;

    const auto start = std::chrono::steady_clock::now();
    try {
        insert(kExample);
        FAIL() << "the slow phase did not fail";
    } catch (const EZSQLException& e) {
        EXPECT_EQ(e.ErrorCode, CR_SERVER_LOST) << e.Message();
        EXPECT_TRUE(e.Message().starts_with("SQL Error: Lost connection to server")) << e.Message();
        EXPECT_TRUE(e.Message().ends_with(GetParam().statement ? " (not answered within 2 s)"
                                                               : " (not connected within 2 s)"))
            << e.Message();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Allows 2 s beyond the bound for scheduling and teardown; a client that waited for the whole
    // trickle would take several times longer.
    EXPECT_LT(took, kBound + 2s) << "the phase outlasted its bound";
    EXPECT_EQ(proxy.connections(), 1);
    // A timed-out statement leaves the connection open, while a timed-out connect leaves it
    // closed.
    EXPECT_EQ(connection_.Connected(), GetParam().statement);
    // A late answer to the INSERT may follow a stored row; an unfinished connect cannot.
    if (!GetParam().statement) {
        EXPECT_TRUE(storedRows().empty());
    }

    writeSettings(goodSettings());
    insert(kExtremes);
    EXPECT_EQ(storedRows().back(), kExtremesRow);
}

// The triggers are text the client sends: nothing at all for the greeting, the user name in the
// login packet, "lock_wait_timeout" in a statement sent while still connecting (this row counts as
// a connect phase), and the INSERT itself.
INSTANTIATE_TEST_SUITE_P(
    Phases, TrickledAnswerLive,
    testing::Values(SlowPhase{"Greeting", [](const ServerEnv&) { return std::string(); }, false},
                    SlowPhase{"LoginAnswer", [](const ServerEnv& env) { return env.user; }, false},
                    SlowPhase{"SessionSettingsAnswer", [](const ServerEnv&) { return std::string("lock_wait_timeout"); }, false},
                    SlowPhase{"InsertAnswer", [](const ServerEnv&) { return std::string("INSERT INTO"); }, true}),
    [](const testing::TestParamInfo<SlowPhase>& info) { return std::string(info.param.name); });

// The client gives up first here: the server notices the dropped link while
// it waits for the table lock, so the row cannot land later.
TEST_F(DatabaseInsertLive, StatementOnALockedTableTimesOutAndLeavesNoWaitBehind)
{
    // A separate admin session takes the lock, so the connection under test is the only one that
    // has to wait.
    Session locker("localhost", adminUser_.c_str(), nullptr, 0, env_.socket.c_str());
    locker.query("LOCK TABLES `rq48t`.`rq48tdbnew` WRITE");
    connection_.StatementTimeout = 2s;
    {
        // Declared after locker and destroyed before it at the end of the block, so the lambda
        // never uses a session that is already gone.
        DelayedAction guard(60s, [&] { locker.query("UNLOCK TABLES"); });
        try {
            insert(kExample);
            FAIL() << "the statement did not fail";
        } catch (const EZSQLException& e) {
            EXPECT_EQ(e.ErrorCode, CR_SERVER_LOST);
            EXPECT_EQ(e.Message(), "SQL Error: Lost connection to server during query (not answered within 2 s)");
        }
        // cancel returns false when the 60 s unlock never ran, showing that the client gave up on
        // its own bound.
        ASSERT_FALSE(guard.cancel()) << "the statement outlasted its time-out";
    }
    EXPECT_TRUE(serverThreadEnds(connectionId()));

    // The row is checked only after unlocking, so a wait the server had kept would have stored its
    // row by now.
    locker.query("UNLOCK TABLES");
    EXPECT_TRUE(storedRows().empty());
    insert(kExtremes);
    EXPECT_EQ(storedRows(), Rows{kExtremesRow});
}

// take and take2 run in order in another session, and an empty one is skipped. release ends the
// lock.
struct HeldLock {
    const char* name;
    const char* take;    // statements of another session, in order
    const char* take2;
    const char* release;
};

void PrintTo(const HeldLock& l, std::ostream* out) { *out << l.name; }

class HeldLockLive : public DatabaseInsertLive, public testing::WithParamInterface<HeldLock> {
protected:
    void SetUp() override
    {
        // The base SetUp runs first: it truncates the table and writes the settings before the
        // lock is taken.
        DatabaseInsertLive::SetUp();
        locker_.emplace("localhost", adminUser_.c_str(), nullptr, 0, env_.socket.c_str());
        for (const char* sql : {GetParam().take, GetParam().take2})
            if (*sql)
                locker_->query(sql);
    }
    void release() { locker_->query(GetParam().release); }

    std::optional<Session> locker_;
};

TEST_P(HeldLockLive, OutlastingTheSessionsLockWaitFailsOnTheServerWithNothingStored)
{
    // The server reports lock wait timeout 1205 when the wait outlasts this setting, and the
    // session itself survives, so Connected stays true.
    connection_.LockWaitTimeout = 1s;
    try {
        insert(kExample);
        FAIL() << "the statement did not fail";
    } catch (const EZSQLException& e) {
        EXPECT_EQ(e.ErrorCode, 1205) << e.Message();
        EXPECT_EQ(e.Message(), "SQL Error: Lock wait timeout exceeded; try restarting transaction");
    }
    EXPECT_TRUE(connection_.Connected());

    release();
    // Releasing the lock must not let the refused row in, so the server has dropped the statement,
    // not just postponed it.
    EXPECT_TRUE(storedRows().empty()) << "the row landed once the lock went";
    insert(kExtremes);
    EXPECT_EQ(storedRows(), Rows{kExtremesRow});
}

TEST_P(HeldLockLive, ReleasedWithinTheSessionsLockWaitStillStores)
{
    DelayedAction unlock(1s, [&] { release(); });
    insert(kExample);
    // true means the 1 s release ran while the insert was still in progress, so the insert really
    // waited on the lock and then succeeded.
    EXPECT_TRUE(unlock.cancel()) << "the lock was not held while the row went in";
    EXPECT_EQ(storedRows(), Rows{kExampleRow});
}

INSTANTIATE_TEST_SUITE_P(
    Locks, HeldLockLive,
    testing::Values(HeldLock{"Table", "LOCK TABLES `rq48t`.`rq48tdbnew` WRITE", "", "UNLOCK TABLES"},
                    // Locks every row and the gap after the last one, where a new row goes.
                    HeldLock{"RowsOfAnOpenTransaction", "BEGIN",
                             "SELECT COUNT(*) FROM `rq48t`.`rq48tdbnew` FOR UPDATE", "COMMIT"}),
    [](const testing::TestParamInfo<HeldLock>& info) { return std::string(info.param.name); });

} // namespace
