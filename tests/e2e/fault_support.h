#pragma once
// Helpers for the fault tests: commands run to their end, a MariaDB server of
// the test's own that it may stop and start, and port checks.

#include "e2e_support.h"

namespace e2e {

/// Runs `argv` (argv[0] a path) to its end with output to `output`; its exit
/// status, or -1 when it did not exit normally.
inline int runCommand(const std::vector<std::string>& argv, const fs::path& output)
{
    Process process(argv, fs::temp_directory_path(), output, {});
    waitFor([&] { return !process.running(); }, 600s);
    return process.exitStatus();
}

/// True while some socket holds UDP `port` on all IPv4 addresses (or any of them):
/// binding it ourselves fails.
inline bool udpPortHeld(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = ipv4(INADDR_ANY, port);
    const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

/// A UDP socket that holds `port` on all IPv4 addresses until it is destroyed.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in a = ipv4(INADDR_ANY, port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw sysError("bind UDP port " + std::to_string(port));
    }
    ~PortBlocker() { release(); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

/// A MariaDB server of our own on a free loopback port, set up by the same
/// script as the shared one (schema loaded, application login created).
/// Stopped and its data removed on destruction.
class PrivateMariaDb {
public:
    PrivateMariaDb() : port_(freeTcpPort()) { start(); }
    ~PrivateMariaDb() { script("mariadb_stop"); }
    PrivateMariaDb(const PrivateMariaDb&) = delete;
    PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

    /// Starts the server (the data survive a stop); throws when it does not come up.
    void start()
    {
        if (script("mariadb_start") != 0)
            throw std::runtime_error("private MariaDB did not start: " + readFile(dir_.path() / "script.out"));
    }

    /// Stops the server and waits until it has ended.
    void stop()
    {
        if (script("mariadb_stop") != 0)
            throw std::runtime_error("private MariaDB did not stop: " + readFile(dir_.path() / "script.out"));
    }

    DbEnv env() const
    {
        return {"127.0.0.1", std::to_string(port_), socket(), "velkaran",
                readFile(dir_.path() / "data" / "app-password")};
    }
    std::string socket() const { return (dir_.path() / "data" / "mysqld.sock").string(); }

private:
    int script(const char* function)
    {
        const std::string code = std::string("source \"$0/scripts/lib/common.sh\" && source \"$0/scripts/lib/mariadb.sh\" && ")
            + function + " \"$1\" \"$2\"";
        return runCommand({"/bin/bash", "-c", code, VK_REPO_ROOT, (dir_.path() / "data").string(), std::to_string(port_)},
                          dir_.path() / "script.out");
    }

    TempDir dir_;
    std::uint16_t port_;
};

} // namespace e2e
