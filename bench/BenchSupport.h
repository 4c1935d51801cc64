#pragma once
// What the bench tools share: the datagrams they send and the list of known
// terminals they run against, so that all do the same work, and their option
// parsing, sockets and figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Never on a list: its datagrams take the "Id=false" path.
inline constexpr std::uint16_t kUnknownId = 65000;
// The list most scenarios run against, as scripts/run writes it.
inline const std::vector<int> kSmallList = {17, 42, 305};
inline constexpr std::uint16_t kKnownId = 42;
// The burst from many known terminals: IDs kManyFirst .. kManyFirst + count - 1.
inline constexpr int kManyFirst = 1000;

inline void putBigEndian(Bytes& out, std::uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

/// The 14-byte telemetry datagram. The bench puts a sequence number in the
/// first reading and the run's tag in the second, so that every "R:" line and
/// every row names the datagram it came from.
inline Bytes telemetry(std::uint16_t id, std::uint32_t seq, std::uint32_t tag, std::int32_t clock)
{
    Bytes d;
    d.reserve(14);
    putBigEndian(d, id, 2);
    putBigEndian(d, seq, 4);
    putBigEndian(d, tag, 4);
    putBigEndian(d, static_cast<std::uint32_t>(clock), 4);
    return d;
}

/// The current time in the terminal time base: a terminal whose clock is right.
inline std::int32_t terminalNow()
{
    return static_cast<std::int32_t>(std::int64_t(std::time(nullptr)) - 1000000000);
}

inline std::vector<int> manyIds(int count)
{
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(kManyFirst + i);
    return ids;
}

/// Velkaran.xml listing `ids`, in the layout scripts/run writes.
inline std::string knownTerminalsXml(const std::vector<int>& ids)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <Options>\n";
    for (int id : ids)
        xml += "    <Terminal>" + std::to_string(id) + "</Terminal>\n";
    xml += "  </Options>\n</Config>\n";
    return xml;
}

/// Replaces `path` through a rename, so the program never reads half a list.
inline void writeFileAtomically(const std::filesystem::path& path, const std::string& content)
{
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

/// A command-line number that is whole text and not negative; nothing otherwise.
template <class T>
std::optional<T> nonNegativeNumber(std::string_view text)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::runtime_error sysError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

inline std::string fixed(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

/// A UDP socket bound to a port of the system's choosing on loopback.
class UdpSocket {
public:
    UdpSocket()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw sysError("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw sysError("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // Room for every reply of a scenario, so that none is dropped on our side.
    void enlargeReceiveBuffer(int bytes)
    {
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    void sendTo(std::uint16_t port, const Bytes& bytes) const
    {
        const sockaddr_in to = loopback(port);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            != static_cast<ssize_t>(bytes.size()))
            throw sysError("sendto");
    }

    /// Whether a datagram (a reply) arrives within `wait`; it is read and dropped.
    bool receive(std::chrono::milliseconds wait) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        std::uint8_t buf[64];
        return ::recv(fd_, buf, sizeof buf, 0) > 0;
    }

    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return to;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A UDP port that is free right now on every local address.
inline std::uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::runtime_error error = sysError("bind");
        if (fd >= 0)
            ::close(fd);
        throw error;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace bench
