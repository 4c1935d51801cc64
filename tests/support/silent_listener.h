#pragma once
// A database host that has hung: it completes TCP connections and never
// sends a byte. Plain POSIX; shared by the unit and end-to-end tests.

#include "delayed_action.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

class SilentListener {
public:
    /// Listens on the loopback address of `family` (AF_INET or AF_INET6) at a
    /// port of the system's choice. After `guard` it resets every connection
    /// waiting on it, so that a client with no time-out of its own fails
    /// instead of hanging the test.
    SilentListener(int family, std::chrono::seconds guard) : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        }
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (fd_ < 0 || ::bind(fd_, raw, length) != 0 || ::listen(fd_, 64) != 0 || ::getsockname(fd_, raw, &length) != 0) {
            const std::string error = std::strerror(errno);
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("silent listener: " + error);
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
        // Shutting a listener down resets the connections in its queue.
        guard_ = std::make_unique<DelayedAction>(guard, [this] { ::shutdown(fd_, SHUT_RDWR); });
    }
    ~SilentListener()
    {
        guard_.reset();
        ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }

    /// How many connections reached it since the last call; takes them off its queue.
    int takeConnections()
    {
        int n = 0;
        while (true) {
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                return n;
            ::close(peer);
            ++n;
        }
    }

    /// Ends the guard; true when it had already reset the connections, so a
    /// client waited that long.
    bool stopGuard() { return guard_->cancel(); }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::unique_ptr<DelayedAction> guard_;
};
