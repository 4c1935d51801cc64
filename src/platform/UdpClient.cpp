/*
 * Sends IPv4 UDP datagrams to Host and Port, opening the socket on the first send and closing it
 * on destruction or SetActive(false). SendBuffer checks the address before any socket exists, then
 * maps each send failure to its own exception.
 */
#include "UdpClient.h"

#include "Exceptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TIdUDPClient::~TIdUDPClient()
{
    SetActive(false);
}

void TIdUDPClient::SetActive(bool active)
{
    // A call with the current state does nothing, so SendBuffer can call SetActive(true) on every
    // send without reopening.
    if (active == Active())
        return;
    if (active) {
        // Left unbound: the system picks the source port at the first send.
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0)
            throw EIdInvalidSocket("Cannot allocate socket.");
    } else {
        ::close(socket_);
        socket_ = -1;
    }
}

void TIdUDPClient::SendBuffer(const std::uint8_t* data, std::size_t size)
{
    // The destination is checked first, so a bad Host opens no socket.
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // Port is range-checked before the cast to 16 bits, so 70000 fails instead of wrapping to
    // 4464.
    if (Port < 0 || Port > 65535 || ::inet_pton(AF_INET, Host.c_str(), &destination.sin_addr) != 1)
        throw EIdSocketError(EINVAL);
    destination.sin_port = htons(static_cast<std::uint16_t>(Port));

    SetActive(true);
    ssize_t sent;
    do {
        sent = ::sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int error = errno;
        if (error == EMSGSIZE)
            throw EIdPackageSizeTooBig("Package Size Too Big.");
        throw EIdSocketError(error);
    }
    if (static_cast<std::size_t>(sent) != size)
        throw EIdNotAllBytesSent("Not all bytes sent.");
}
