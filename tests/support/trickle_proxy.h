#pragma once
// A slow link to a database server: a loopback TCP proxy that, from a chosen
// moment on, hands the server's bytes to the client one at a time with a pause
// between them. Every read of the client is short; the whole answer is long.
// Plain POSIX; shared by the unit and end-to-end tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>

class TrickleProxy {
public:
    /// Listens on 127.0.0.1 at a port of the system's choice and relays every
    /// connection to 127.0.0.1:`serverPort`. The server's bytes pass at once
    /// until the client has sent `trigger` (from the start when it is empty),
    /// then one every `pause`, for the rest of that connection.
    TrickleProxy(std::uint16_t serverPort, std::string trigger, std::chrono::milliseconds pause)
        : serverPort_(serverPort), trigger_(std::move(trigger)), pause_(pause)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0
            || ::pipe2(stop_, O_CLOEXEC) != 0) {
            const std::string error = std::strerror(errno);
            closeAll();
            throw std::runtime_error("trickle proxy: " + error);
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    /// Stops relaying and closes every connection.
    ~TrickleProxy()
    {
        [[maybe_unused]] const ssize_t woken = ::write(stop_[1], "x", 1);
        acceptor_.join();
        for (auto& relay : relays_)
            relay.join();
        closeAll();
    }
    TrickleProxy(const TrickleProxy&) = delete;
    TrickleProxy& operator=(const TrickleProxy&) = delete;

    std::uint16_t port() const { return port_; }
    /// Connections accepted so far.
    int connections() const { return connections_.load(); }

private:
    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    static bool sendAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }

    void closeAll()
    {
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    void acceptLoop()
    {
        while (true) {
            pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (!fds[1].revents)
                continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++connections_;
            relays_.emplace_back([this, client] { relay(client); });
        }
    }

    void relay(int client)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(serverPort_);
        if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            pump(client, server);
        ::close(client);
        if (server >= 0)
            ::close(server);
    }

    void pump(int client, int server)
    {
        using Clock = std::chrono::steady_clock;
        bool trickling = trigger_.empty();
        bool serverOpen = true;
        std::string sent;    // the client's bytes, until the trigger is among them
        std::string pending; // the server's bytes not yet handed on
        auto nextByte = Clock::now();
        char buffer[4096];
        while (serverOpen || !pending.empty()) {
            int timeout = -1;
            if (!pending.empty())
                timeout = int(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(nextByte - Clock::now()).count()));
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
            if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            if (fds[1].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(server, buffer, std::size_t(n)))
                    break;
                if (!trickling) {
                    sent.append(buffer, std::size_t(n));
                    trickling = sent.find(trigger_) != std::string::npos;
                }
            }
            if (fds[2].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    serverOpen = false;
                else if (trickling)
                    pending.append(buffer, std::size_t(n));
                else if (!sendAll(client, buffer, std::size_t(n)))
                    break;
            }
            if (!pending.empty() && Clock::now() >= nextByte) {
                if (!sendAll(client, pending.data(), 1))
                    break;
                pending.erase(0, 1);
                nextByte = Clock::now() + pause_;
            }
        }
    }

    std::uint16_t serverPort_;
    std::string trigger_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::list<std::thread> relays_; // only the acceptor adds; joined after it ends
    std::thread acceptor_;
};
