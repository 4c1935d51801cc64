#include "UdpServer.h"

#include "Exceptions.h"

#include <QPointer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// The in-memory queue absorbs bursts while the main thread is busy.
constexpr std::size_t kQueueMaxDatagrams = 65536;
constexpr std::size_t kQueueMaxBytes = 64u * 1024 * 1024;
// How long one hand-over event goes on handing over queued datagrams.
constexpr std::chrono::milliseconds kHandOverSlice{5};
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;
constexpr int kPollTimeoutMs = 1000;
// Datagrams taken from one socket before the others get a turn.
constexpr int kDrainBatch = 256;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Asks for a large receive buffer: forced past the system limit when the
// process may, else as much as the limit allows (the kernel clamps it).
void enlargeReceiveBuffer(int fd)
{
    const int size = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UniqueFd openBoundSocket(const TIdSocketHandle& binding)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(binding.Port));
    if (binding.IP.empty())
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, binding.IP.c_str(), &address.sin_addr) != 1)
        throw EIdSocketError(EINVAL);

    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        throw EIdInvalidSocket("Cannot allocate socket.");
    enlargeReceiveBuffer(socket.get());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EADDRINUSE)
            throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
        throw EIdSocketError(error);
    }
    return socket;
}

} // namespace

struct TIdUDPServer::Listener {
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        sockaddr_in peer{};
        std::size_t binding = 0;
    };

    Listener(TIdUDPServer* owner, std::uint64_t generation, std::size_t bufferSize)
        : owner(owner), generation(generation), bufferSize(bufferSize)
    {
    }
    ~Listener() { stopAndJoin(); }

    void start()
    {
        wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (wake.get() < 0) {
            const int error = errno;
            throw EIdSocketError(error);
        }
        try {
            thread = std::thread(&Listener::run, this);
        } catch (const std::system_error& e) {
            throw EIdSocketError(e.code().value());
        }
    }

    void stopAndJoin()
    {
        if (!thread.joinable())
            return;
        stop.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
        thread.join();
    }

    void run()
    {
        std::vector<pollfd> polled;
        for (const auto& socket : sockets)
            polled.push_back({socket.get(), POLLIN, 0});
        polled.push_back({wake.get(), POLLIN, 0});
        std::vector<std::uint8_t> buffer(bufferSize);

        while (!stop.load()) {
            const int ready = ::poll(polled.data(), polled.size(), kPollTimeoutMs);
            if (ready < 0) {
                if (errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (std::size_t i = 0; i < sockets.size() && !stop.load(); ++i) {
                if (polled[i].revents != 0)
                    drain(i, buffer);
            }
        }
    }

    void drain(std::size_t index, std::vector<std::uint8_t>& buffer)
    {
        for (int taken = 0; taken < kDrainBatch && !stop.load(); ++taken) {
            sockaddr_in peer{};
            socklen_t peerSize = sizeof peer;
            // MSG_TRUNC gives the datagram's real length, so one longer than
            // the buffer is told from one that fills it exactly.
            const ssize_t size = ::recvfrom(sockets[index].get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&peer), &peerSize);
            if (size < 0) {
                if (errno == EINTR)
                    continue;
                return; // drained, or an error that the next poll reports again
            }
            // Empty datagrams carry nothing to handle; longer ones are dropped.
            if (size == 0 || static_cast<std::size_t>(size) > buffer.size())
                continue;
            push(Datagram{{buffer.begin(), buffer.begin() + size}, peer, index});
        }
    }

    void push(Datagram&& datagram)
    {
        std::lock_guard lock(mutex);
        if (queue.size() >= kQueueMaxDatagrams || queuedBytes + datagram.bytes.size() > kQueueMaxBytes)
            return; // full: dropped, as a full socket buffer would drop it
        queuedBytes += datagram.bytes.size();
        queue.push_back(std::move(datagram));
        if (!handOverPosted) {
            handOverPosted = true;
            owner->postHandOver(generation);
        }
    }

    // Main thread. An empty queue clears the posted mark so that the next
    // arrival posts again.
    std::optional<Datagram> pop()
    {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            handOverPosted = false;
            return std::nullopt;
        }
        Datagram datagram = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= datagram.bytes.size();
        return datagram;
    }

    TIdUDPServer* const owner;
    const std::uint64_t generation;
    const std::size_t bufferSize;
    std::vector<UniqueFd> sockets; // one per binding, same order
    UniqueFd wake;
    std::atomic<bool> stop{false};
    std::thread thread;

    mutable std::mutex mutex;
    std::deque<Datagram> queue;
    std::size_t queuedBytes = 0;
    // A hand-over is queued, or a read event is running and re-posts when it returns.
    bool handOverPosted = false;
};

TIdUDPServer::TIdUDPServer(QObject* parent) : QObject(parent) {}

TIdUDPServer::~TIdUDPServer()
{
    SetActive(false);
}

bool TIdUDPServer::Active() const
{
    return listener_ != nullptr;
}

void TIdUDPServer::SetActive(bool active)
{
    if (active == Active())
        return;

    if (!active) {
        ++generation_;
        std::unique_ptr<Listener> listener = std::move(listener_);
        // The listener never waits for this thread, so a plain join cannot deadlock.
        listener->stopAndJoin();
        listener.reset(); // closes the sockets and drops what is still queued
        for (auto& binding : bindings_) {
            binding->IP.clear();
            binding->Port = 0;
            binding->PeerIP.clear();
            binding->PeerPort = 0;
            binding->Handle = -1;
        }
        return;
    }

    if (bindings_.empty()) {
        auto binding = std::make_unique<TIdSocketHandle>();
        binding->Port = DefaultPort;
        bindings_.push_back(std::move(binding));
    }
    for (const auto& binding : bindings_) {
        if (binding->Port < 1 || binding->Port > 65535)
            throw EIdNoBindingsSpecified("No bindings specified.");
    }

    auto listener = std::make_unique<Listener>(this, ++generation_, static_cast<std::size_t>(std::max(BufferSize, 0)));
    for (const auto& binding : bindings_)
        listener->sockets.push_back(openBoundSocket(*binding));
    listener->start();
    for (std::size_t i = 0; i < bindings_.size(); ++i)
        bindings_[i]->Handle = listener->sockets[i].get();
    listener_ = std::move(listener);
}

void TIdUDPServer::ClearBindings()
{
    SetActive(false);
    if (inReadEvent_) {
        for (auto& binding : bindings_)
            retired_.push_back(std::move(binding));
    }
    bindings_.clear();
}

std::size_t TIdUDPServer::PendingCount() const
{
    if (!listener_)
        return 0;
    std::lock_guard lock(listener_->mutex);
    return listener_->queue.size();
}

// Any thread. A hand-over still queued when this object is deleted is removed
// with it by QObject.
void TIdUDPServer::postHandOver(std::uint64_t generation)
{
    QMetaObject::invokeMethod(this, [this, generation] { deliverOne(generation); }, Qt::QueuedConnection);
}

void TIdUDPServer::deliverOne(std::uint64_t generation)
{
    // Stale (posted before a stop), or a read event is running: its return re-posts.
    if (generation != generation_ || !listener_ || inReadEvent_)
        return;
    // A pass of the event loop per datagram would cost more than a small
    // datagram's handling: hand over what is queued for a short slice, then
    // let the other events have their turn.
    const auto sliceEnd = std::chrono::steady_clock::now() + kHandOverSlice;
    QPointer<TIdUDPServer> self(this);
    do {
        std::optional<Listener::Datagram> datagram = listener_->pop();
        if (!datagram)
            break;
        if (datagram->binding >= bindings_.size())
            continue;

        TIdSocketHandle& binding = *bindings_[datagram->binding];
        char peerIp[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &datagram->peer.sin_addr, peerIp, sizeof peerIp);
        binding.PeerIP = peerIp;
        binding.PeerPort = ntohs(datagram->peer.sin_port);

        const ReadEvent handler = OnUDPRead; // the event may replace OnUDPRead while it runs
        inReadEvent_ = true;
        try {
            if (handler)
                handler(this, datagram->bytes, binding);
        } catch (...) {
            // A failed datagram ends its own handling only; reception goes on.
        }
        if (!self)
            return; // the event deleted the server
        inReadEvent_ = false;
        retired_.clear();
    } while (generation == generation_ && listener_ && std::chrono::steady_clock::now() < sliceEnd);
    repostIfPending();
}

// Main thread: the next slice of a burst comes after the events queued meanwhile.
void TIdUDPServer::repostIfPending()
{
    if (!listener_)
        return;
    std::lock_guard lock(listener_->mutex);
    listener_->handOverPosted = !listener_->queue.empty();
    if (listener_->handOverPosted)
        postHandOver(generation_);
}
