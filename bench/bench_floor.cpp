// bench_floor: the per-datagram work that the system's own rules fix, in a
// tight loop without the program around it: the "R:" line on screen and in the
// log file, the parse of Velkaran.xml, and for a known terminal the
// decoded-values lines, the registry read, a new database connection with one
// INSERT, the reply from a fresh socket and its "S:" line. Same libraries,
// same kind of files, same server, and the memo is the main window's own
// Memo1; but no datagram is received, no event loop runs and nothing is
// painted. Its rate is the ceiling the real program is measured against.
//
//   bench_floor --kind unknown|known --count N [--many K] [--tag T] [--dir D] [--warmup W]
//
// Runs in D (default: the current directory), which gets its own Velkaran.xml,
// analog_value.log and a copy of the settings file named by $VELKARAN_HKLM with
// a port of its own, so that the window's server does not take the program's.
// Prints one line: "floor kind=... count=... seconds=... rate=...".

#include "BenchSupport.h"

#include "DatabaseInsert.h"
#include "Database.h"
#include "Datagram.h"
#include "DecodedValues.h"
#include "KnownTerminals.h"
#include "LogMemo.h"
#include "Registry.h"
#include "Replies.h"
#include "UdpClient.h"
#include "Velkaran.h"
#include "XmlDocument.h"

#include <QApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

struct Options {
    bool known = false;
    long count = 0;
    int many = 0; // 0: the small list
    std::uint32_t tag = 0x7F000000;
    std::string dir = ".";
    long warmup = 50;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "bench_floor: %s\nusage: bench_floor --kind unknown|known --count N [--many K] "
                         "[--tag T] [--dir D] [--warmup W]\n", problem.c_str());
    std::exit(2);
}

long number(std::string_view option, std::string_view text)
{
    if (const auto value = bench::nonNegativeNumber<long>(text))
        return *value;
    usage(std::string(option) + ": not a count: " + std::string(text));
}

Options parse(int argc, char** argv)
{
    Options o;
    bool kindSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            usage(std::string(arg) + ": missing value");
        const std::string_view value = argv[++i];
        if (arg == "--kind") {
            if (value != "unknown" && value != "known")
                usage("--kind: unknown or known");
            o.known = value == "known";
            kindSet = true;
        } else if (arg == "--count") {
            o.count = number(arg, value);
        } else if (arg == "--many") {
            o.many = static_cast<int>(number(arg, value));
        } else if (arg == "--tag") {
            o.tag = static_cast<std::uint32_t>(number(arg, value));
        } else if (arg == "--dir") {
            o.dir = std::string(value);
        } else if (arg == "--warmup") {
            o.warmup = number(arg, value);
        } else {
            usage("unknown option " + std::string(arg));
        }
    }
    if (!kindSet || o.count <= 0)
        usage("--kind and --count are required");
    return o;
}

// A copy of the program's settings whose port is free, so that the window's
// server starts without taking the program's port.
void useOwnSettings()
{
    const char* original = std::getenv("VELKARAN_HKLM");
    if (!original || !*original)
        throw std::runtime_error("VELKARAN_HKLM must name the program's settings file");
    const std::filesystem::path copy = std::filesystem::absolute("HKEY_LOCAL_MACHINE.reg");
    std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("VELKARAN_HKLM", copy.c_str(), 1);

    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    registry.OpenKey(kPortKey, true);
    registry.WriteString(kPortValue, std::to_string(bench::freeUdpPort()));
    registry.CloseKey();
}

// Where the replies go: drained on a thread of its own, as the terminals
// would drain theirs, so that sending never meets a full queue.
class ReplySink {
public:
    ReplySink()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const std::string text = std::strerror(errno);
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("reply socket: " + text);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { drain(); });
    }
    ~ReplySink()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ReplySink(const ReplySink&) = delete;
    ReplySink& operator=(const ReplySink&) = delete;

    int port() const { return port_; }

private:
    void drain()
    {
        std::uint8_t buffer[64];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Floor {
public:
    Floor(LogMemo& memo, int peerPort) : memo_(memo), peerPort_(peerPort) {}

    // The read event's stages for one datagram, in their order.
    void handle(const bench::Bytes& d)
    {
        const std::uint8_t* data = d.data();
        logLine(TimestampedLogLine(std::time(nullptr), kPeer, peerPort_, "R:",
                                   FormatBytes(data, static_cast<std::int32_t>(d.size()))));
        const std::int32_t terminalId = DecodeBigEndianField(data, 0, 2);
        if (!IsTerminalKnown(document_, terminalId)) {
            memo_.appendLine(QStringLiteral("Id=false"));
            return;
        }
        LogDecodedValues(data);
        InsertDatagram(connection_, query_, data, [](const std::string& message) {
            throw std::runtime_error("database settings: " + message);
        });
        const std::int32_t clock = DecodeBigEndianField(data, 10, 14);
        const auto id = static_cast<std::uint16_t>(terminalId);
        if (IsClockOff(clock, TerminalTime(std::time(nullptr)))) {
            const auto reply = TimeSettingDatagram(id, TerminalTime(std::time(nullptr)));
            send(reply.data(), reply.size());
        } else {
            const auto reply = AckDatagram(id);
            send(reply.data(), reply.size());
        }
    }

private:
    static constexpr const char* kPeer = "127.0.0.1";

    void logLine(const std::string& line)
    {
        memo_.appendLine(QString::fromStdString(line));
        WriteLogLine(line);
    }

    void send(const std::uint8_t* bytes, std::size_t size)
    {
        client_.Host = kPeer;
        client_.Port = peerPort_;
        client_.SetActive(true);
        client_.SendBuffer(bytes, size);
        client_.SetActive(false);
        logLine(TimestampedLogLine(std::time(nullptr), client_.Host, client_.Port, "S:",
                                   FormatBytes(bytes, static_cast<std::int32_t>(size))));
    }

    LogMemo& memo_;
    const int peerPort_;
    TXMLDocument document_;
    TZConnection connection_;
    TZQuery query_;
    TIdUDPClient client_;
};

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    std::setlocale(LC_ALL, ""); // the program's date and time formats
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    try {
        std::filesystem::create_directories(o.dir);
        std::filesystem::current_path(o.dir);
        const std::vector<int> ids = o.many > 0 ? bench::manyIds(o.many) : bench::kSmallList;
        bench::writeFileAtomically("Velkaran.xml", bench::knownTerminalsXml(ids));

        // The main window, shown as the program shows it; only its memo is
        // used. Nothing is painted here, so the memo's viewport does no
        // repainting or scrolling of pixels either.
        useOwnSettings();
        TForm1 window;
        window.show();
        QApplication::processEvents();
        window.Memo1->viewport()->setUpdatesEnabled(false);
        ReplySink sink;
        Floor floor(*window.Memo1, sink.port());
        auto idOf = [&](long i) -> std::uint16_t {
            if (!o.known)
                return bench::kUnknownId;
            return o.many > 0 ? static_cast<std::uint16_t>(bench::kManyFirst + i % o.many) : bench::kKnownId;
        };
        for (long i = 0; i < o.warmup; ++i)
            floor.handle(bench::telemetry(idOf(i), static_cast<std::uint32_t>(o.count + i), o.tag, bench::terminalNow()));

        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < o.count; ++i)
            floor.handle(bench::telemetry(idOf(i), static_cast<std::uint32_t>(i), o.tag, bench::terminalNow()));
        const double seconds = bench::secondsSince(start);

        std::printf("floor kind=%s count=%ld seconds=%.4f rate=%.1f\n", o.known ? "known" : "unknown", o.count,
                    seconds, double(o.count) / seconds);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_floor: %s\n", e.what());
        return 1;
    }
}
