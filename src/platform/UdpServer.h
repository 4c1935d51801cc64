#pragma once
// UDP server component: listens on its bindings and hands every datagram to
// the main thread's read event, one at a time, in arrival order.
//
// One listener thread per active server drains the sockets into a bounded
// first-in-first-out queue (datagrams that arrive while it is full are
// dropped, as a full socket buffer would drop them). The main thread takes one
// datagram per hand-over from its event loop, also inside the modal loop of a
// message box; a read event that is still running (it opened a box) is never
// re-entered: the next datagram waits until it has returned.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

/// One socket binding. IP/Port name the local address ("" = all IPv4
/// addresses); PeerIP/PeerPort hold the sender of the datagram being handled.
class TIdSocketHandle {
public:
    std::string IP;
    int Port = 0;
    std::string PeerIP;
    int PeerPort = 0;
    int Handle = -1; // the socket while active, -1 otherwise (owned by the server)
};

class TIdUDPServer : public QObject {
    Q_OBJECT
public:
    /// The read event: runs on the main thread. `data` is valid only during
    /// the call. An exception that escapes it is swallowed and reception goes on.
    using ReadEvent = std::function<void(QObject* sender, std::span<const std::uint8_t> data, TIdSocketHandle& binding)>;

    explicit TIdUDPServer(QObject* parent = nullptr);
    /// Deactivates: stops the listener thread and closes the sockets.
    ~TIdUDPServer() override;

    int DefaultPort = 0;
    int BufferSize = 8192;
    ReadEvent OnUDPRead;

    bool Active() const;
    /// true: adds a binding on DefaultPort when there is none, opens and binds
    /// a socket per binding and starts the listener. Throws
    /// EIdNoBindingsSpecified "No bindings specified." (port below 1 or above
    /// 65535), EIdInvalidSocket "Cannot allocate socket.",
    /// EIdCouldNotBindSocket "Could not bind socket. Address and port are
    /// already in use.", EIdSocketError "Socket Error # %d\n<text>"; after a
    /// failure the server is inactive.
    /// false: stops the listener, waits for it to end (running pending
    /// hand-overs meanwhile), closes the sockets and resets each binding's
    /// addresses; drops what is still queued.
    void SetActive(bool active);

    /// The bindings; the server owns them.
    std::vector<std::unique_ptr<TIdSocketHandle>>& Bindings() { return bindings_; }
    /// Removes and frees every binding (closing a socket a failed start left).
    void ClearBindings();

    /// Datagrams received but not yet handed over (for tests and benchmarks).
    std::size_t PendingCount() const;

private:
    struct Listener;
    void deliverPending();
    std::vector<std::unique_ptr<TIdSocketHandle>> bindings_;
    std::unique_ptr<Listener> listener_;
    bool inReadEvent_ = false;
};
