/*
 * Exercises the UDP server and client against real loopback sockets, with a raw POSIX Peer playing
 * the terminal. The server queues datagrams even while the main loop is idle, and hands them to
 * OnUDPRead through the Qt event loop. Tests therefore pump that loop with pumpUntil, or watch the
 * queue without pumping through waitQueued. The cases cover whole and ordered delivery,
 * non-reentrant read events, exceptions thrown from them, stop and restart (also from inside a
 * read event), deletion with hand-overs pending, start failures, and client send failures, all
 * with their exact messages.
 */
#include "Exceptions.h"
#include "UdpClient.h"
#include "UdpServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// The server hands datagrams over through the Qt event loop, so every test
// needs an application object on the main thread.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static storage, because QCoreApplication keeps references to argc and argv for its whole
        // lifetime.
        static int argc = 1;
        static char name[] = "udp_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Resetting destroys the application after the last test has run.
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};
// Registration during static initialisation makes gtest run SetUp before any test; gtest owns the
// environment object.
[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A plain socket standing in for a terminal (or holding a port).
class Peer {
public:
    // Port 0 lets the kernel choose a port, and getsockname reads the chosen one back. A failed
    // bind closes the descriptor before throwing, so the destructor never runs on a half-built
    // object.
    explicit Peer(const char* ip = "127.0.0.1", int port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind");
        }
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }

    // The destination is always the loopback address, whatever address this socket is bound to. A
    // short or failed send throws with errno's text.
    void sendTo(int port, const Bytes& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (sent != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }

    struct Datagram {
        Bytes bytes;
        std::string fromIp;
        int fromPort = 0;
    };
    // Returns nullopt on timeout or on a poll or recvfrom failure.
    std::optional<Datagram> receive(int timeoutMs) const
    {
        pollfd polled{fd_, POLLIN, 0};
        if (::poll(&polled, 1, timeoutMs) != 1)
            return std::nullopt;
        Datagram datagram;
        // 65536 bytes exceeds any UDP payload, so nothing is truncated; the vector is then shrunk
        // to the received length.
        datagram.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0)
            return std::nullopt;
        datagram.bytes.resize(static_cast<std::size_t>(got));
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        datagram.fromIp = ip;
        datagram.fromPort = ntohs(from.sin_port);
        return datagram;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The throwaway socket closes on return, so the port is free at that moment but could be taken
// again before the server binds it.
int freePort()
{
    return Peer("0.0.0.0").port();
}

// The index travels big-endian in four bytes, e.g. 258 becomes 00 00 01 02, so order checks can
// compare bytes directly.
Bytes numbered(std::uint32_t n)
{
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// Runs the event loop until `done` holds; the deadline only guards against a hang.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    // Skips running a loop at all when the condition already holds.
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    // The condition is re-checked every millisecond from inside the loop, because the read events
    // that change it run in this same loop.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    // On the deadline the loop quits anyway; the final done() decides the result, so a timeout
    // returns false.
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Gives stray hand-overs a chance to run, for checks that nothing arrives.
void pumpAWhile()
{
    pumpUntil([] { return false; }, 200ms);
}

// Waits, without running the event loop, until the listener has queued `count`.
bool waitQueued(const TIdUDPServer& server, std::size_t count)
{
    // Polls PendingCount in 1 ms sleeps and gives up after 10 seconds. No event loop runs here, so
    // queued datagrams stay queued for the test to act on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.PendingCount() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Received {
    Bytes bytes;
    std::string peerIp;
    int peerPort = 0;
};

// A server on a freshly picked port whose read event records each datagram with its sender. After
// recording, it calls the optional extra hook with that datagram's index.
class UdpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freePort();
        server.DefaultPort = port;
        // Records the bytes and the binding's peer address as they are during the event, before
        // extra may restart the server.
        server.OnUDPRead = [this](QObject* sender, std::span<const std::uint8_t> data, TIdSocketHandle& binding) {
            EXPECT_EQ(sender, &server);
            received.push_back({{data.begin(), data.end()}, binding.PeerIP, binding.PeerPort});
            if (extra)
                extra(received.size() - 1, binding);
        };
    }

    bool pumpUntilReceived(std::size_t count)
    {
        return pumpUntil([&] { return received.size() >= count; });
    }

    int port = 0;
    TIdUDPServer server;
    std::vector<Received> received;
    std::function<void(std::size_t index, TIdSocketHandle&)> extra; // more work inside the read event
    Peer peer;
};

TEST_F(UdpServerTest, DeliversDatagramsUpToTheBufferSizeWholeWithTheirSender)
{
    // Starting with only DefaultPort set is expected to create exactly one binding, with an empty
    // IP (any address) and that port.
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    ASSERT_EQ(server.Bindings().size(), 1u);
    EXPECT_EQ(server.Bindings()[0]->IP, "");
    EXPECT_EQ(server.Bindings()[0]->Port, port);
    ASSERT_EQ(server.BufferSize, 8192);

    const auto patterned = [](std::size_t size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = std::uint8_t(i * 7);
        return bytes;
    };
    // The patterned bytes reveal any truncation or corruption. full is exactly the 8192-byte
    // buffer and must arrive whole, 8193 is one byte too many, and 65507 is the largest IPv4 UDP
    // payload.
    const Bytes small{0x01, 0x02, 0xFF}, full = patterned(8192), after{0x03, 0x04};
    // Empty and longer than the buffer: never handed over. Each one dropped
    // sits between datagrams that must still arrive.
    const std::vector<Bytes> sent{small,           {},    full, patterned(8193), patterned(9000),
                                  patterned(65507), after};
    const std::vector<Bytes> expected{small, full, after};
    for (const auto& bytes : sent)
        peer.sendTo(port, bytes);

    // After the three expected ones arrive, pumpAWhile gives any wrongly delivered empty or
    // oversize datagram time to show up.
    ASSERT_TRUE(pumpUntilReceived(expected.size()));
    pumpAWhile();
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].bytes, expected[i]) << "datagram " << i;
        EXPECT_EQ(received[i].peerIp, "127.0.0.1");
        EXPECT_EQ(received[i].peerPort, peer.port());
    }
}

TEST_F(UdpServerTest, BurstArrivesWholeAndInOrderWhileMainThreadIsSlow)
{
    constexpr std::uint32_t kCount = 5000;
    // The first 100 events sleep, so datagrams pile up while the main thread is busy. All 5000
    // must still arrive, in sending order.
    extra = [](std::size_t index, TIdSocketHandle&) {
        if (index < 100)
            std::this_thread::sleep_for(1ms);
    };
    server.SetActive(true);

    std::thread sender([&] {
        for (std::uint32_t i = 0; i < kCount; ++i)
            peer.sendTo(port, numbered(i));
    });
    const bool all = pumpUntilReceived(kCount);
    // Joined before any assertion so the thread never outlives the peer and port it captured.
    sender.join();

    ASSERT_TRUE(all) << "received " << received.size() << " of " << kCount;
    // ASSERT stops at the first mismatch rather than reporting thousands.
    for (std::uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(received[i].bytes, numbered(i)) << "at " << i;
}

TEST_F(UdpServerTest, ReadEventRunningANestedLoopIsNotReentered)
{
    constexpr std::uint32_t kCount = 5;
    // depth counts read events currently running and deepest keeps its maximum. It stays 1 only if
    // the nested loop never starts the next read event.
    int depth = 0, deepest = 0, timersInside = 0;
    extra = [&](std::size_t index, TIdSocketHandle&) {
        deepest = std::max(deepest, ++depth);
        if (index == 0) {
            // As a modal box does: other events run, datagrams wait.
            QEventLoop loop;
            QTimer::singleShot(0, [&] { ++timersInside; });
            QTimer::singleShot(150, &loop, &QEventLoop::quit);
            loop.exec();
            EXPECT_EQ(received.size(), 1u);
        }
        --depth;
    };
    server.SetActive(true);
    for (std::uint32_t i = 0; i < kCount; ++i)
        peer.sendTo(port, numbered(i));
    // All five are queued before the first event runs, so datagrams are waiting while the nested
    // loop spins.
    ASSERT_TRUE(waitQueued(server, kCount));

    ASSERT_TRUE(pumpUntilReceived(kCount));
    // The zero-delay timer ran once inside the nested loop, so other events did run there while no
    // second read event started.
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(timersInside, 1);
    for (std::uint32_t i = 0; i < kCount; ++i)
        EXPECT_EQ(received[i].bytes, numbered(i));
}

TEST_F(UdpServerTest, OtherEventsRunBetweenDatagramsOfABurst)
{
    // Slow read events: a burst takes far longer than one hand-over slice.
    constexpr std::uint32_t kCount = 50;
    // 50 events of 2 ms each take at least 100 ms in all.
    extra = [](std::size_t, TIdSocketHandle&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    server.SetActive(true);
    for (std::uint32_t i = 0; i < kCount; ++i)
        peer.sendTo(port, numbered(i));
    ASSERT_TRUE(waitQueued(server, kCount));

    std::optional<std::size_t> seenByOtherEvent;
    // Posted only after all 50 are queued. It can see fewer than kCount only if the server yields
    // to the event loop partway through the burst.
    QMetaObject::invokeMethod(&server, [&] { seenByOtherEvent = received.size(); }, Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntilReceived(kCount));
    ASSERT_TRUE(seenByOtherEvent);
    EXPECT_GE(*seenByOtherEvent, 1u);
    EXPECT_LT(*seenByOtherEvent, kCount); // the event queued behind the first slice ran mid-burst
}

TEST_F(UdpServerTest, ReadEventThatThrowsDoesNotStopReception)
{
    // One exception from Exceptions.h and one foreign std::exception escape OnUDPRead. The third
    // datagram must still arrive and the server stay active.
    extra = [](std::size_t index, TIdSocketHandle&) {
        if (index == 0)
            throw EConvertError("'x' is not a valid integer value");
        if (index == 1)
            throw std::runtime_error("not one of ours");
    };
    server.SetActive(true);
    for (std::uint32_t i = 0; i < 3; ++i)
        peer.sendTo(port, numbered(i));
    ASSERT_TRUE(pumpUntilReceived(3));
    EXPECT_EQ(received[2].bytes, numbered(2));
    EXPECT_TRUE(server.Active());
}

TEST_F(UdpServerTest, StopDropsWhatIsQueuedAndRestartListensOnTheNewPort)
{
    server.SetActive(true);
    // The first round trip proves the server is listening before the stop is tested.
    peer.sendTo(port, numbered(100));
    ASSERT_TRUE(pumpUntilReceived(1));

    for (std::uint32_t i = 0; i < 3; ++i)
        peer.sendTo(port, numbered(i));
    ASSERT_TRUE(waitQueued(server, 3)); // a hand-over is posted
    // The stop falls while a hand-over for three datagrams is posted. That hand-over must be
    // discarded, while the binding object survives with IP, port, peer and handle reset.
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.PendingCount(), 0u);
    ASSERT_EQ(server.Bindings().size(), 1u); // kept, but reset
    const TIdSocketHandle& binding = *server.Bindings()[0];
    EXPECT_EQ(binding.IP, "");
    EXPECT_EQ(binding.Port, 0);
    EXPECT_EQ(binding.PeerIP, "");
    EXPECT_EQ(binding.PeerPort, 0);
    EXPECT_EQ(binding.Handle, -1);

    // Sent to the old port after the stop; nothing bound there may feed the read event.
    peer.sendTo(port, numbered(200));
    pumpAWhile();
    EXPECT_EQ(received.size(), 1u) << "nothing may arrive after the stop";

    const int newPort = freePort();
    // Removes the kept binding so the next start builds one from the new DefaultPort.
    server.ClearBindings();
    EXPECT_TRUE(server.Bindings().empty());
    server.DefaultPort = newPort;
    server.SetActive(true);
    ASSERT_EQ(server.Bindings().size(), 1u);
    EXPECT_EQ(server.Bindings()[0]->Port, newPort);

    // The old port gets a datagram too, but only the one sent to newPort may arrive, as
    // received[1].
    peer.sendTo(port, numbered(300));
    peer.sendTo(newPort, numbered(400));
    ASSERT_TRUE(pumpUntilReceived(2));
    pumpAWhile();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].bytes, numbered(400));
}

// As the "Port" button does when it runs inside a box that a read event opened.
TEST_F(UdpServerTest, RestartFromInsideAReadEvent)
{
    const int newPort = freePort();
    std::string peerAfterRestart = "unset";
    // The read event itself clears, re-targets and restarts the server. The binding reference it
    // was handed must still point at a live object afterwards, now reset so PeerIP reads empty.
    extra = [&](std::size_t index, TIdSocketHandle& binding) {
        if (index != 0)
            return;
        server.ClearBindings();
        server.DefaultPort = newPort;
        server.SetActive(true);
        peerAfterRestart = binding.PeerIP; // the old binding must still be readable
    };
    server.SetActive(true);
    peer.sendTo(port, numbered(0));
    peer.sendTo(port, numbered(1)); // queued for the old socket: dropped with it
    // Both are queued before pumping, so the second is still pending on the old socket when the
    // restart happens.
    ASSERT_TRUE(waitQueued(server, 2));
    ASSERT_TRUE(pumpUntilReceived(1));

    // Only this datagram on the new port may follow, leaving exactly two received.
    peer.sendTo(newPort, numbered(2));
    ASSERT_TRUE(pumpUntilReceived(2));
    pumpAWhile();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].bytes, numbered(2));
    EXPECT_EQ(peerAfterRestart, "");
}

TEST(UdpServerLifetime, DeletingTheServerDiscardsPendingHandOvers)
{
    Peer peer;
    auto server = std::make_unique<TIdUDPServer>();
    server->DefaultPort = freePort();
    bool called = false;
    server->OnUDPRead = [&](QObject*, std::span<const std::uint8_t>, TIdSocketHandle&) { called = true; };
    server->SetActive(true);
    peer.sendTo(server->DefaultPort, numbered(1));
    ASSERT_TRUE(waitQueued(*server, 1));

    // Deleting the server with a hand-over queued; the pump that follows checks that OnUDPRead is
    // never reached.
    server.reset();
    pumpAWhile();
    EXPECT_FALSE(called);
}

// ---- activation failures ----------------------------------------------------

template <class E>
bool isA(const std::exception& e)
{
    // dynamic_cast also accepts subclasses of E. The instantiations serve as plain function
    // pointers in the failure tables.
    return dynamic_cast<const E*>(&e) != nullptr;
}

struct StartFailure {
    const char* name;
    const char* ip;            // nullptr: no binding, DefaultPort is used
    int port;                  // -1000: a port that another socket holds
    bool (*expectedType)(const std::exception&);
    const char* message;
};

// Sentinel port: the test binds a Peer on any address to hold a real port before starting the
// server.
constexpr int kHeldPort = -1000;
const char* const kInUse = "Could not bind socket. Address and port are already in use.";

class UdpServerStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(UdpServerStartFailure, RaisesAndLeavesTheServerInactive)
{
    const StartFailure& c = GetParam();
    // The holder lives until the end of the test, so the port stays taken throughout the start
    // attempt.
    std::optional<Peer> holder;
    int port = c.port;
    if (port == kHeldPort) {
        holder.emplace("0.0.0.0");
        port = holder->port();
    }

    // With an IP the case supplies its own binding; otherwise the server builds one from
    // DefaultPort.
    TIdUDPServer server;
    if (c.ip)
        server.Bindings().push_back(std::make_unique<TIdSocketHandle>(TIdSocketHandle{c.ip, port, "", 0, -1}));
    else
        server.DefaultPort = port;

    // FAIL() returns from the test body, so a start that wrongly succeeds skips the checks below.
    try {
        server.SetActive(true);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_TRUE(c.expectedType(e)) << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Whatever failed, the server stays inactive and keeps exactly one binding with the requested
    // port and no handle. ClearBindings then removes it.
    EXPECT_FALSE(server.Active());
    ASSERT_EQ(server.Bindings().size(), 1u);
    EXPECT_EQ(server.Bindings()[0]->Port, port);
    EXPECT_EQ(server.Bindings()[0]->Handle, -1);
    server.ClearBindings();
    EXPECT_TRUE(server.Bindings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpServerStartFailure,
    ::testing::Values(
        StartFailure{"Port0", nullptr, 0, isA<EIdNoBindingsSpecified>, "No bindings specified."},
        StartFailure{"PortMinus1", nullptr, -1, isA<EIdNoBindingsSpecified>, "No bindings specified."},
        StartFailure{"Port65536", nullptr, 65536, isA<EIdNoBindingsSpecified>, "No bindings specified."},
        StartFailure{"BindingPort0", "127.0.0.1", 0, isA<EIdNoBindingsSpecified>, "No bindings specified."},
        StartFailure{"PortHeld", nullptr, kHeldPort, isA<EIdCouldNotBindSocket>, kInUse},
        StartFailure{"PortHeldOnLoopback", "127.0.0.1", kHeldPort, isA<EIdCouldNotBindSocket>, kInUse},
        StartFailure{"AddressNotLocal", "192.0.2.1", 40000, isA<EIdSocketError>,
                     "Socket Error # 99\r\nCannot assign requested address"},
        StartFailure{"AddressNotDotted", "localhost", 40000, isA<EIdSocketError>, "Socket Error # 22\r\nInvalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpServerStart, PortHeldByAnotherSocketStartsOnceReleased)
{
    TIdUDPServer server;
    {
        // While the holder lives, the start fails. Once it closes at the end of the block, the
        // same server starts on that port with its leftover binding.
        Peer holder("0.0.0.0");
        server.DefaultPort = holder.port();
        EXPECT_THROW(server.SetActive(true), EIdCouldNotBindSocket);
        EXPECT_FALSE(server.Active());
    }
    server.SetActive(true); // the binding left behind is bound again
    EXPECT_TRUE(server.Active());

    // This server now holds the port: a second one must not share it.
    TIdUDPServer second;
    // A second server on the port the first holds must fail to bind.
    second.DefaultPort = server.DefaultPort;
    EXPECT_THROW(second.SetActive(true), EIdCouldNotBindSocket);
}

// ---- client ------------------------------------------------------------------

TEST_F(UdpServerTest, ReplyLeavesFromItsOwnPortAndReachesTheSendersPort)
{
    TIdUDPClient client;
    const Bytes reply{0x01, 0x02, 0x00, 0x01};
    // Inside the read event, a client is aimed at the sender's address and port, activated, used
    // to send, and deactivated. The peer reads the reply afterwards.
    extra = [&](std::size_t, TIdSocketHandle& binding) {
        client.Host = binding.PeerIP;
        client.Port = binding.PeerPort;
        client.SetActive(true);
        client.SendBuffer(reply.data(), reply.size());
        client.SetActive(false);
    };
    server.SetActive(true);
    peer.sendTo(port, numbered(7));
    ASSERT_TRUE(pumpUntilReceived(1));

    const auto answer = peer.receive(5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, reply);
    EXPECT_EQ(answer->fromIp, "127.0.0.1");
    // The reply leaves from the client's own socket, so its source port is not the server's
    // listening port.
    EXPECT_NE(answer->fromPort, port);
    EXPECT_FALSE(client.Active());
}

struct SendFailure {
    const char* name;
    const char* host;
    int port;
    std::size_t size;
    bool (*expectedType)(const std::exception&);
    const char* message;
};

class UdpClientSendFailure : public ::testing::TestWithParam<SendFailure> {};

TEST_P(UdpClientSendFailure, Raises)
{
    const SendFailure& c = GetParam();
    // SendBuffer runs without SetActive; each case must fail from its host, port or size alone.
    TIdUDPClient client;
    client.Host = c.host;
    client.Port = c.port;
    const Bytes buffer(c.size, 0xAB);
    try {
        client.SendBuffer(buffer.data(), buffer.size());
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_TRUE(c.expectedType(e)) << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// 70000 bytes exceeds any UDP payload. Host names are not resolved, so "localhost" and an empty
// host fail like port 65536, with errno 22.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpClientSendFailure,
    ::testing::Values(
        SendFailure{"Oversize", "127.0.0.1", 9, 70000, isA<EIdPackageSizeTooBig>, "Package Size Too Big."},
        SendFailure{"HostName", "localhost", 9, 4, isA<EIdSocketError>, "Socket Error # 22\r\nInvalid argument"},
        SendFailure{"EmptyHost", "", 9, 4, isA<EIdSocketError>, "Socket Error # 22\r\nInvalid argument"},
        SendFailure{"PortTooLarge", "127.0.0.1", 65536, 4, isA<EIdSocketError>, "Socket Error # 22\r\nInvalid argument"},
        // Refused by the system at the send itself.
        SendFailure{"Port0", "127.0.0.1", 0, 4, isA<EIdSocketError>, "Socket Error # 22\r\nInvalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
