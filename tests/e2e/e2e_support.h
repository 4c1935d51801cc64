#pragma once
// Helpers for the end-to-end tests: a temporary directory, a UDP peer on
// loopback, the program as a child process, an administrator's connection
// to the test database, the hive's text and the fixture that runs the program.
// Plain POSIX, the MariaDB C API and GoogleTest; no Qt.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::runtime_error sysError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

/// Polls `done` until it holds or `limit` passes (a hang guard, not a speed check).
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "velkaran-e2e-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw sysError("mkdtemp");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Writes through a temporary file and a rename, so a reader never sees half a file.
inline void writeFileAtomically(const fs::path& path, const std::string& content)
{
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

inline std::string hexDump(const Bytes& bytes) // "00 2A FF " as the log shows bytes
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
        s += ' ';
    }
    return s;
}

inline void putBigEndian(Bytes& out, std::uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline Bytes telemetry(std::uint16_t id, std::int32_t ai1, std::int32_t ai2, std::int32_t clock)
{
    Bytes d;
    putBigEndian(d, id, 2);
    putBigEndian(d, static_cast<std::uint32_t>(ai1), 4);
    putBigEndian(d, static_cast<std::uint32_t>(ai2), 4);
    putBigEndian(d, static_cast<std::uint32_t>(clock), 4);
    return d;
}

/// The host's current time in the terminal time base.
inline std::int32_t terminalNow()
{
    return static_cast<std::int32_t>(std::int64_t(::time(nullptr)) - 1000000000);
}

/// An IPv4 socket address; `address` and `port` in host order.
inline sockaddr_in ipv4(std::uint32_t address, std::uint16_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

struct Datagram {
    Bytes bytes;
    std::uint16_t fromPort = 0;
};

/// A UDP socket bound to an ephemeral port on 127.0.0.1.
class UdpPeer {
public:
    UdpPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); // not inherited by the programs started
        if (fd_ < 0)
            throw sysError("socket");
        sockaddr_in a = ipv4(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw sysError("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }

    void send(std::uint16_t toPort, const Bytes& bytes) const
    {
        const sockaddr_in to = ipv4(INADDR_LOOPBACK, toPort);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            != static_cast<ssize_t>(bytes.size()))
            throw sysError("sendto");
    }

    /// The next datagram that reaches this socket, or nothing within `limit`.
    std::optional<Datagram> receive(std::chrono::milliseconds limit) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(n));
        d.fromPort = ntohs(from.sin_port);
        return d;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A port of socket `type` that was free on `address` a moment ago.
inline std::uint16_t freePort(int type, std::uint32_t address)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

/// A UDP port that was free on all IPv4 addresses a moment ago.
inline std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM, INADDR_ANY); }

/// A TCP port that was free on loopback a moment ago.
inline std::uint16_t freeTcpPort() { return freePort(SOCK_STREAM, INADDR_LOOPBACK); }

/// A child process in its own working directory, output to a file; ended in the destructor.
/// `inChild` runs in the child just before exec (async-signal-safe calls only).
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& output,
            const std::map<std::string, std::string>& env, const std::function<void()>& inChild = {})
    {
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto& [k, v] : env)
            envText.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvCopy = argv;
        for (auto& a : argvCopy) args.push_back(a.data());
        args.push_back(nullptr);

        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            throw sysError("open " + output.string());
        pid_ = ::fork();
        if (pid_ < 0)
            throw sysError("fork");
        if (pid_ == 0) {
            if (::chdir(workDir.c_str()) != 0)
                ::_exit(126);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, STDIN_FILENO);
            if (inChild)
                inChild();
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    /// True while the child has not ended.
    bool running()
    {
        if (pid_ <= 0)
            return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    /// SIGTERM, then SIGKILL after `grace`. Returns false when SIGKILL was needed.
    bool stop(std::chrono::milliseconds grace = 10s)
    {
        if (!running())
            return true;
        ::kill(pid_, SIGTERM);
        if (waitFor([this] { return !running(); }, grace))
            return true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return false;
    }

    /// Sends `signal` and waits until the child has ended (a hang guard of `limit`).
    bool kill(int signal, std::chrono::milliseconds limit = 30s)
    {
        if (!running())
            return true;
        ::kill(pid_, signal);
        return waitFor([this] { return !running(); }, limit);
    }

    /// The exit status once the child has ended normally, else -1.
    int exitStatus() const { return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

    /// The signal that ended the child, else 0.
    int termSignal() const { return pid_ < 0 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

/// The test database's settings from the environment that scripts/test sets.
struct DbEnv {
    std::string host, port, socket, user, password;

    static std::optional<DbEnv> fromEnvironment()
    {
        DbEnv env;
        const std::pair<const char*, std::string*> vars[] = {
            {"VELKARAN_TEST_DB_HOST", &env.host},     {"VELKARAN_TEST_DB_PORT", &env.port},
            {"VELKARAN_TEST_DB_SOCKET", &env.socket}, {"VELKARAN_TEST_DB_USER", &env.user},
            {"VELKARAN_TEST_DB_PASSWORD", &env.password}};
        for (const auto& [name, field] : vars) {
            const char* value = std::getenv(name);
            if (!value || !*value)
                return std::nullopt;
            *field = value;
        }
        return env;
    }
};

/// The administrator's connection over the server's socket (unix_socket login).
class AdminDb {
public:
    explicit AdminDb(const std::string& socket) : db_(::mysql_init(nullptr))
    {
        const char* user = std::getenv("VELKARAN_TEST_DB_ADMIN_USER");
        const passwd* me = ::getpwuid(::geteuid());
        const std::string login = user ? user : (me ? me->pw_name : "root");
        if (!::mysql_real_connect(db_, nullptr, login.c_str(), nullptr, nullptr, 0, socket.c_str(), 0))
            throw std::runtime_error("admin connection over " + socket + ": " + ::mysql_error(db_));
    }
    ~AdminDb() { ::mysql_close(db_); }
    AdminDb(const AdminDb&) = delete;
    AdminDb& operator=(const AdminDb&) = delete;

    /// Runs one statement; rows as texts ("NULL" for NULL).
    std::vector<std::vector<std::string>> query(const std::string& sql)
    {
        if (::mysql_query(db_, sql.c_str()) != 0)
            throw std::runtime_error(sql + ": " + ::mysql_error(db_));
        std::vector<std::vector<std::string>> rows;
        MYSQL_RES* res = ::mysql_store_result(db_);
        if (!res)
            return rows;
        const unsigned columns = ::mysql_num_fields(res);
        while (MYSQL_ROW row = ::mysql_fetch_row(res)) {
            auto& r = rows.emplace_back();
            for (unsigned i = 0; i < columns; ++i)
                r.emplace_back(row[i] ? row[i] : "NULL");
        }
        ::mysql_free_result(res);
        return rows;
    }

private:
    MYSQL* db_;
};

/// REG_SZ text as the hive file quotes it.
inline std::string hiveQuoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

/// The database settings as the settings dialog stores them.
struct DbSettings {
    std::string database, hostName, user, password;

    static DbSettings of(const DbEnv& db) { return {"rq48t", db.host + ":" + db.port, db.user, db.password}; }
    bool operator==(const DbSettings&) const = default;
};

/// A hive with the port and, when given, the database settings; each key
/// followed by a blank line, lines ended by `eol`.
inline std::string hiveText(const std::string& port, const std::optional<DbSettings>& db, const std::string& eol = "\n")
{
    std::string reg = "Windows Registry Editor Version 5.00" + eol + eol
                      + "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]" + eol
                      + "\"Port\"=" + hiveQuoted(port) + eol + eol;
    if (db)
        reg += "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]" + eol
               + "\"Database\"=" + hiveQuoted(db->database) + eol
               + "\"HostName\"=" + hiveQuoted(db->hostName) + eol
               + "\"User\"=" + hiveQuoted(db->user) + eol
               + "\"Password\"=" + hiveQuoted(db->password) + eol + eol;
    return reg;
}

constexpr std::uint16_t kProbeId = 0xFFFF; // never on the list: probes leave only their "R:" line
inline const std::vector<int> kKnownIds = {17, 42, 305};
constexpr const char* kHiveName = "HKEY_LOCAL_MACHINE.reg";

/// The program in a temporary working directory with its own hive and
/// terminal list, listening on a free UDP port; its log read back through
/// probe datagrams from an ID that is not listed.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = freeUdpPort();
        writeKnownIds(kKnownIds);
    }

    void TearDown() override
    {
        if (program_) {
            EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM";
        }
        if (HasFailure() && program_) {
            const std::string all = log();
            std::printf("--- analog_value.log (end) ---\n%s\n--- program output ---\n%s\n",
                        all.substr(all.size() > 8192 ? all.size() - 8192 : 0).c_str(),
                        readFile(path("velkaran.out")).c_str());
        }
    }

    fs::path path(const std::string& name) const { return dir_.path() / name; }
    fs::path hivePath() const { return path(kHiveName); }
    std::string log() const { return readFile(path("analog_value.log")); }

    void writeKnownIds(const std::vector<int>& ids)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <Options>\n";
        for (int id : ids)
            xml += "    <Terminal>" + std::to_string(id) + "</Terminal>\n";
        xml += "  </Options>\n</Config>\n";
        writeFileAtomically(path("Velkaran.xml"), xml);
    }

    /// Replaces the hive with `text`, readable by its owner only.
    void writeHiveFile(const std::string& text)
    {
        writeFileAtomically(hivePath(), text);
        fs::permissions(hivePath(), fs::perms::owner_read | fs::perms::owner_write);
    }

    /// Starts the program offscreen with the hive; `env` adds to or overrides
    /// its environment, `args` follow the program's path on its command line,
    /// `inChild` runs in the child before exec.
    void launch(std::map<std::string, std::string> env = {}, const std::vector<std::string>& args = {},
                const std::function<void()>& inChild = {})
    {
        env.emplace("QT_QPA_PLATFORM", "offscreen");
        env.emplace("VELKARAN_HKLM", hivePath().string());
        env.emplace("TZ", "UTC");
        env.emplace("LC_ALL", "C.UTF-8");
        std::vector<std::string> argv{VK_VELKARAN};
        argv.insert(argv.end(), args.begin(), args.end());
        program_ = std::make_unique<Process>(argv, dir_.path(), path("velkaran.out"), env, inChild);
    }

    /// Launches the program and returns once it has logged a probe; the
    /// probes still queued are the caller's to settle.
    void launchUntilServing()
    {
        launch();
        const std::string probeLine = "127.0.0.1:" + std::to_string(probe_.port()) + " R:FF FF ";
        const bool up = waitFor(
            [&] {
                if (log().find(probeLine) != std::string::npos || !program_->running())
                    return true;
                probe_.send(port_, telemetry(kProbeId, 0, 0, 0));
                std::this_thread::sleep_for(100ms);
                return false;
            },
            60s);
        ASSERT_TRUE(program_->running()) << "velkaran ended during start-up";
        ASSERT_TRUE(up) << "velkaran did not log a datagram on port " << port_;
    }

    struct Settled {
        std::vector<std::string> lines; // CR LF removed; the marker's line last when it was seen
        std::string markerLine;
        bool seen = false;
    };

    /// Sends a marker probe and waits up to `limit` for its line: then every
    /// datagram sent before it has been handled. The log lines written since
    /// the last call.
    Settled settleLog(std::chrono::milliseconds limit)
    {
        Settled s;
        const Bytes marker = telemetry(kProbeId, ++barrier_, 0, 0);
        probe_.send(port_, marker);
        s.markerLine = "127.0.0.1:" + std::to_string(probe_.port()) + " R:" + hexDump(marker);
        s.seen = waitFor([&] { return log().find(s.markerLine, offset_) != std::string::npos; }, limit);
        EXPECT_TRUE(s.seen) << "velkaran stopped handling datagrams";
        const std::string all = log();
        const std::string chunk = all.substr(std::min(offset_, all.size()));
        offset_ = all.size();
        for (std::size_t at = 0; at < chunk.size();) {
            const auto end = chunk.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "log ends without CR LF: " << chunk.substr(at);
                break;
            }
            s.lines.push_back(chunk.substr(at, end - at));
            at = end + 2;
        }
        return s;
    }

    TempDir dir_;
    std::uint16_t port_ = 0;
    UdpPeer probe_;
    std::unique_ptr<Process> program_;
    std::size_t offset_ = 0;
    std::int32_t barrier_ = 0;
};

/// Adds the test database that scripts/test started (required: never
/// skipped), its table emptied, and an administrator's connection to it.
template <class Fixture>
class WithTestDb : public Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        db_ = DbEnv::fromEnvironment();
        ASSERT_TRUE(db_) << "VELKARAN_TEST_DB_HOST/PORT/SOCKET/USER/PASSWORD are not set: run scripts/test";
        admin_ = std::make_unique<AdminDb>(db_->socket);
        admin_->query("TRUNCATE TABLE rq48t.rq48tdbnew");
    }

    std::optional<DbEnv> db_;
    std::unique_ptr<AdminDb> admin_;
};

} // namespace e2e
