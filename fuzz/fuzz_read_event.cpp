// Fuzzes the main window's read event with arbitrary datagram bytes against a
// fixed Velkaran.xml. The window runs on the offscreen platform in a private
// working directory with an empty hive (no port, no database settings), so the
// insert shows its message box, which a box hook swallows, and the reply goes
// to a loopback socket of our own, where it is checked.
//
// A finding: a crash, a leak, an exception outside the Exception family, a
// datagram without its "R:" line on screen and in the log file, more than one
// reply, or a reply for a terminal that is not listed or that does not echo
// the datagram's first two bytes.

#include "Datagram.h"
#include "Dialogs.h"
#include "Exceptions.h"
#include "KnownTerminals.h"
#include "LogMemo.h"
#include "PrivateWorkDir.h"
#include "UdpServer.h"
#include "Velkaran.h"

#include <QApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

namespace {

// Known to the fixed list below: the example terminals 42 and 258, and IDs
// that random bytes hit often.
constexpr std::array<std::uint16_t, 5> kKnownIds = {0, 42, 256, 258, 65535};
constexpr const char* kKnownTerminalsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Config>\n"
    "  <Options>\n"
    "    <Id>0</Id>\n"
    "    <Id>42</Id>\n"
    "    <Id>256</Id>\n"
    "    <Id>258</Id>\n"
    "    <Id>65535</Id>\n"
    "  </Options>\n"
    "</Config>\n";

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_read_event: %s\n", what);
    std::abort();
}

// Set up once and kept for the whole run: tearing Qt down from an exit
// handler races its own global destructors, and what the globals hold is no leak.
struct Harness {
    int argc = 1;
    char arg0[16] = "velkaran";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<TForm1> form;
    int peer = -1; // the "terminal": receives the replies
    int peerPort = 0;
};

Harness* g_harness = nullptr;

int OpenPeerSocket(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("cannot open the loopback peer socket");
    port = ntohs(address.sin_port);
    return fd;
}

bool IsKnown(std::uint16_t id)
{
    for (std::uint16_t known : kKnownIds) {
        if (known == id)
            return true;
    }
    return false;
}

} // namespace

// fontconfig keeps a cache that it never frees once Qt has asked it for fonts.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_support::EnterPrivateWorkDir(argc, argv, "vk_fuzz_read_event");
    g_harness = new Harness;

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("VELKARAN_HKLM", (fuzz_support::PrivateDir() / "HKEY_LOCAL_MACHINE.reg").c_str(), 1);
    std::ofstream(kKnownTerminalsFile, std::ios::binary) << kKnownTerminalsXml;

    // Every box (the missing port at creation, the missing database settings
    // at each insert) is answered at once.
    SetBoxHook([](BoxKind, const std::string&, const std::string&) {});

    g_harness->app = std::make_unique<QApplication>(g_harness->argc, g_harness->argv);
    g_harness->form = std::make_unique<TForm1>();
    Form1 = g_harness->form.get();
    g_harness->peer = OpenPeerSocket(g_harness->peerPort);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The listener never hands over an empty datagram.
    if (size == 0)
        return 0;

    // The on-screen log only grows: a fresh window now and then keeps a long
    // run's memory flat.
    if (g_harness->form->Memo1->lineCount() > 100000) {
        g_harness->form.reset();
        g_harness->form = std::make_unique<TForm1>();
        Form1 = g_harness->form.get();
    }
    TForm1& form = *g_harness->form;
    const qsizetype firstNewLine = form.Memo1->lineCount();
    TIdSocketHandle binding;
    binding.PeerIP = "127.0.0.1";
    binding.PeerPort = g_harness->peerPort;

    try {
        form.IdUDPServer1UDPRead(form.IdUDPServer1, std::span<const std::uint8_t>(data, size), binding);
    } catch (const Exception&) {
        // Handled by the server component: the datagram's handling ends there.
    }

    // Replies are sent before the read event returns; loopback delivers them at once.
    int replies = 0;
    std::uint8_t reply[512];
    ssize_t got;
    while ((got = ::recv(g_harness->peer, reply, sizeof reply, 0)) >= 0) {
        ++replies;
        if (size >= 2 && (got < 2 || reply[0] != data[0] || reply[1] != data[1]))
            Fail("the reply does not echo the datagram's first two bytes");
        if (size >= 2 && !IsKnown(static_cast<std::uint16_t>(data[0] << 8 | data[1])))
            Fail("a terminal that is not listed got a reply");
    }
    if (replies > 1)
        Fail("more than one reply to one datagram");

    // Every datagram leaves its "R:" line on screen and, the same plus " \r\n", in the file.
    const QString marker = QStringLiteral("127.0.0.1:%1 R:").arg(g_harness->peerPort);
    std::string screen;
    for (qsizetype i = firstNewLine; i < form.Memo1->lineCount() && screen.empty(); ++i) {
        if (const QString line = form.Memo1->line(i); line.contains(marker))
            screen = line.toStdString();
    }
    if (screen.empty())
        Fail("no \"R:\" line on screen");
    std::string logged;
    {
        std::ifstream file(kLogFileName, std::ios::binary);
        std::getline(file, logged);
    }
    if (logged != screen + " \r")
        Fail("the log file's first line is not the screen's \"R:\" line");

    // Keep the log file from growing over the run.
    std::error_code ignored;
    std::filesystem::remove(kLogFileName, ignored);
    QCoreApplication::processEvents();
    return 0;
}
