#pragma once
// UDP server component: listens on its bindings and hands every datagram to
// the main thread's read event, one at a time, in arrival order.
//
// One listener thread per active server drains the sockets into a bounded
// first-in-first-out queue (datagrams that arrive while it is full are
// dropped, as a full socket buffer would drop them), so a burst is not lost
// while the main thread is busy. The main thread takes the queued datagrams
// in hand-over events from its event loop, also inside the modal loop of a
// message box; each event hands over for at most a few milliseconds, so other
// events interleave with a burst. A read event that is
// still running (it opened a box) is never re-entered: the next datagram waits
// until it has returned.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

/// One socket binding. IP/Port name the local address ("" = all IPv4
/// addresses); PeerIP/PeerPort hold the sender of the datagram being handled
/// (dotted-decimal text and 0-65535), set just before each read event.
class TIdSocketHandle {
public:
    std::string IP;
    int Port = 0;
    std::string PeerIP;
    int PeerPort = 0;
    int Handle = -1; // the socket while active, -1 otherwise (owned by the server)
};

/// Lives on, and must only be used from, the main thread; the listener thread
/// is internal.
class TIdUDPServer : public QObject {
    Q_OBJECT
public:
    /// The read event: runs on the main thread. `data` holds the whole
    /// datagram (1 to BufferSize bytes; empty and longer datagrams are not
    /// handed over) and is valid only during the call. An exception that escapes it is swallowed
    /// and reception goes on.
    using ReadEvent = std::function<void(QObject* sender, std::span<const std::uint8_t> data, TIdSocketHandle& binding)>;

    explicit TIdUDPServer(QObject* parent = nullptr);
    /// Deactivates: stops the listener thread and closes the sockets. Hand-overs
    /// still pending for this server are discarded.
    ~TIdUDPServer() override;

    int DefaultPort = 0;
    /// The receive buffer's size in bytes, taken when the server is activated:
    /// a datagram of up to this many bytes is handed over whole, a longer one
    /// is dropped unread.
    int BufferSize = 8192;
    ReadEvent OnUDPRead;

    bool Active() const;
    /// true (nothing happens when already active): adds a binding on
    /// DefaultPort when there is none, opens and binds an IPv4 socket per
    /// binding and starts the listener. Throws EIdNoBindingsSpecified
    /// "No bindings specified." (a port below 1 or above 65535, before any
    /// socket is opened), EIdInvalidSocket "Cannot allocate socket.",
    /// EIdCouldNotBindSocket "Could not bind socket. Address and port are
    /// already in use.", EIdSocketError "Socket Error # %d\r\n<text>" (any other
    /// failure, a binding IP that is not dotted-decimal included); after a
    /// failure the server is inactive, its sockets are closed and the bindings
    /// stay as they were.
    /// false (nothing happens when inactive): stops and joins the listener
    /// thread, closes the sockets, resets each binding's IP, Port, PeerIP and
    /// PeerPort, and drops what is still queued. The bindings stay.
    void SetActive(bool active);

    /// The bindings; the server owns them. Change them only while inactive.
    std::vector<std::unique_ptr<TIdSocketHandle>>& Bindings() { return bindings_; }
    /// Removes and frees every binding (deactivating first when active). A
    /// binding in use by a running read event is freed once that event returns.
    void ClearBindings();

    /// Datagrams received but not yet handed over (for tests and benchmarks).
    std::size_t PendingCount() const;

private:
    struct Listener;
    void postHandOver(std::uint64_t generation);
    void deliverOne(std::uint64_t generation);
    void repostIfPending();

    std::vector<std::unique_ptr<TIdSocketHandle>> bindings_;
    std::vector<std::unique_ptr<TIdSocketHandle>> retired_; // cleared while a read event held one
    std::unique_ptr<Listener> listener_;
    std::uint64_t generation_ = 0; // bumped at every start and stop; stale hand-overs do nothing
    bool inReadEvent_ = false;
};
