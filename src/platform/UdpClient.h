#pragma once
// UDP client component: sends one buffer as one datagram to Host:Port from a
// socket of its own.

#include <cstddef>
#include <cstdint>
#include <string>

class TIdUDPClient {
public:
    TIdUDPClient() = default;
    ~TIdUDPClient(); // closes the socket when active
    TIdUDPClient(const TIdUDPClient&) = delete;
    TIdUDPClient& operator=(const TIdUDPClient&) = delete;

    std::string Host; // dotted-decimal IPv4 address, used without name lookup
    int Port = 0;

    bool Active() const { return socket_ >= 0; }
    /// true (nothing happens when active): creates a new unbound IPv4 datagram
    /// socket (the system picks its port at the first send); throws
    /// EIdInvalidSocket "Cannot allocate socket." when none can be created.
    /// false: closes it.
    void SetActive(bool active);

    /// Sends `size` bytes to Host:Port as one datagram (activates first when
    /// inactive). Throws EIdPackageSizeTooBig "Package Size Too Big." (too
    /// large for one datagram), EIdNotAllBytesSent "Not all bytes sent.", or
    /// EIdSocketError "Socket Error # %d\r\n<text>" for any other failure; a Host
    /// that is not dotted-decimal IPv4 or a Port outside 0-65535 gives
    /// EINVAL's "Socket Error # 22\r\nInvalid argument" before any socket is made.
    void SendBuffer(const std::uint8_t* data, std::size_t size);

private:
    int socket_ = -1;
};
