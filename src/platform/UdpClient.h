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
    /// true: creates a new unbound IPv4 datagram socket (the system picks its
    /// port at the first send); throws EIdInvalidSocket "Cannot allocate
    /// socket." when none can be created. false: closes it.
    void SetActive(bool active);

    /// Sends `size` bytes to Host:Port as one datagram (activates first when
    /// inactive). Throws EIdPackageSizeTooBig "Package Size Too Big.",
    /// EIdNotAllBytesSent "Not all bytes sent.", or EIdSocketError
    /// "Socket Error # %d\n<text>" for any other failure (a bad Host included).
    void SendBuffer(const std::uint8_t* data, std::size_t size);

private:
    int socket_ = -1;
};
