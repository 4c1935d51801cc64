// terminal_sim: plays a telemetry terminal. Sends the 14-byte datagram (or raw
// bytes) over UDP, waits for the server's reply on the same socket and prints it.
// Plain C++ and POSIX sockets, so that it runs anywhere the server does.
//
// Exit status: 0 every datagram got a reply (or --no-wait), 2 a reply timed out,
// 1 bad arguments or a socket error.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The default clock is now minus this base, plus --clock-offset. For example, at Unix time
// 1000000100 with --clock-offset -40, the clock is 60.
constexpr std::int64_t kTerminalEpoch = 1000000000; // terminal time base, in Unix seconds

// Printed with --help, and again after every usage error in main.
const char* const kSynopsis =
    "usage: terminal_sim [--host H] [--port P] [--id N] [--ai1 N] [--ai2 N]\n"
    "                    [--clock N | --clock-offset S] [--raw HEX] [--count N]\n"
    "                    [--no-wait] [--timeout-ms T] [--from-port P]\n";
const char* const kOptions =
    "  --host H          server address (default 127.0.0.1)\n"
    "  --port P          server UDP port (default 5000)\n"
    "  --id N            terminal ID, 0..65535 (default 42)\n"
    "  --ai1 N, --ai2 N  analog readings, signed 32-bit (default 0)\n"
    "  --clock N         terminal clock reading in the terminal time base\n"
    "                    (seconds since Unix time 1000000000; default: now)\n"
    "  --clock-offset S  the current time shifted by S seconds\n"
    "  --raw HEX         send these bytes instead, e.g. \"00 2A 00 00 01 F4\"\n"
    "  --count N         send N datagrams (default 1)\n"
    "  --no-wait         do not wait for replies\n"
    "  --timeout-ms T    how long to wait for each reply (default 2000)\n"
    "  --from-port P     send from this local port (default: any)\n";

// The only exception main catches. Socket and system errors go through fail() instead, which exits
// directly.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An empty clock means each datagram reads the current time when it is built. A set raw replaces
// the built datagram entirely. fromPort 0 lets the system choose the local port.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5000;
    std::uint16_t id = 42;
    std::int32_t ai1 = 0;
    std::int32_t ai2 = 0;
    std::optional<std::int64_t> clock;
    std::int64_t clockOffset = 0;
    std::optional<std::vector<std::uint8_t>> raw;
    long count = 1;
    bool wait = true;
    int timeoutMs = 2000;
    std::uint16_t fromPort = 0;
};

// std::from_chars rejects leading blanks and a '+' sign, so "+5" and " 5" are not integers. Text
// beyond the int64 range also counts as not an integer, because ec is then result_out_of_range.
// The bounds are inclusive: "--port 70000" gives "--port: 70000 is out of range 1..65535".
std::int64_t parseInt(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max)
{
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(std::string(option) + ": not an integer: \"" + std::string(text) + "\"");
    if (value < min || value > max)
        throw UsageError(std::string(option) + ": " + std::string(text) + " is out of range "
                         + std::to_string(min) + ".." + std::to_string(max));
    return value;
}

// Separators may stand anywhere, even between the two digits of one byte, because high carries
// over them: "0 0:2a" gives the bytes 00 and 2A. Upper and lower case digits both work.
std::vector<std::uint8_t> parseHex(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',' || c == '\t')
            continue;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0)
            throw UsageError(std::string("--raw: not a hexadecimal digit: '") + c + "'");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw UsageError("--raw: odd number of hexadecimal digits");
    // 65507 is the largest UDP payload over IPv4: 65535 minus the 8-byte UDP header and the
    // 20-byte IP header.
    if (bytes.empty() || bytes.size() > 65507)
        throw UsageError("--raw: give 1 to 65507 bytes");
    return bytes;
}

// Every option except --help, -h and --no-wait takes the next argument as its value, and a
// repeated option keeps its last value. --help prints and exits at the point it is met, so only
// errors before it are reported.
Options parseArgs(int argc, char** argv)
{
    Options o;
    bool clockSet = false, offsetSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kSynopsis, stdout);
            std::fputs("\n", stdout);
            std::fputs(kOptions, stdout);
            std::exit(0);
        }
        if (arg == "--no-wait") {
            o.wait = false;
            continue;
        }
        // A trailing word that starts with "--" is taken as an option whose value is missing; any
        // other trailing word is an unknown argument.
        if (i + 1 >= argc)
            throw UsageError(arg.starts_with("--") ? std::string(arg) + ": missing value"
                                                   : "unknown argument: " + std::string(arg));
        const std::string_view v = argv[++i];
        if (arg == "--host") o.host = std::string(v);
        else if (arg == "--port") o.port = static_cast<std::uint16_t>(parseInt(arg, v, 1, 65535));
        else if (arg == "--id") o.id = static_cast<std::uint16_t>(parseInt(arg, v, 0, 65535));
        else if (arg == "--ai1") o.ai1 = static_cast<std::int32_t>(parseInt(arg, v, INT32_MIN, INT32_MAX));
        else if (arg == "--ai2") o.ai2 = static_cast<std::int32_t>(parseInt(arg, v, INT32_MIN, INT32_MAX));
        else if (arg == "--clock") { o.clock = parseInt(arg, v, INT32_MIN, INT32_MAX); clockSet = true; }
        else if (arg == "--clock-offset") { o.clockOffset = parseInt(arg, v, INT32_MIN, INT32_MAX); offsetSet = true; }
        else if (arg == "--raw") o.raw = parseHex(v);
        else if (arg == "--count") o.count = static_cast<long>(parseInt(arg, v, 1, 10'000'000));
        else if (arg == "--timeout-ms") o.timeoutMs = static_cast<int>(parseInt(arg, v, 0, 3'600'000));
        else if (arg == "--from-port") o.fromPort = static_cast<std::uint16_t>(parseInt(arg, v, 1, 65535));
        else throw UsageError("unknown option: " + std::string(arg));
    }
    // The flags record that an option appeared even when its value was 0, which the defaults
    // cannot show. The checks run after the loop, so the order of the options does not matter.
    if (clockSet && offsetSet)
        throw UsageError("--clock and --clock-offset exclude each other");
    if (o.raw && (clockSet || offsetSet))
        throw UsageError("--raw sends its bytes as given; drop --clock/--clock-offset");
    return o;
}

// Writes the low bytes of value, most significant first. For 500 with 4 bytes, the shifts 24, 16,
// 8 and 0 give 00 00 01 F4; with 2 bytes, only the shifts 8 and 0 run.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Builds 14 bytes: a 2-byte ID, two 4-byte readings and a 4-byte clock, all big-endian. Signed
// values go out as two's complement, so a reading of -2 becomes FF FF FF FE, and a clock of -1
// becomes FF FF FF FF. run calls this once per datagram, so a default clock follows the time.
std::vector<std::uint8_t> buildDatagram(const Options& o)
{
    if (o.raw)
        return *o.raw;
    // The terminal counts 32-bit seconds; the clock wraps like the terminal's does.
    const std::int64_t clock = o.clock ? *o.clock : std::int64_t(std::time(nullptr)) - kTerminalEpoch + o.clockOffset;
    std::vector<std::uint8_t> d;
    putBigEndian(d, o.id, 2);
    putBigEndian(d, static_cast<std::uint32_t>(o.ai1), 4);
    putBigEndian(d, static_cast<std::uint32_t>(o.ai2), 4);
    putBigEndian(d, static_cast<std::uint32_t>(clock), 4);
    return d;
}

// Upper-case pairs separated by single blanks: the bytes 0x0F and 0x42 give "0F 42", and n == 0
// gives "".
std::string hex(const std::uint8_t* data, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Reads the first two bytes as the ID and the next two as a code, both big-endian. A reply is
// recognised only when it is exactly 4 bytes with code 1, or exactly 8 bytes with code 3. The time
// is read as a signed 32-bit value, so FF FF FF FF prints as -1. Shorter replies get ID and code 0
// and end up UNKNOWN.
std::string describeReply(const std::uint8_t* r, std::size_t n)
{
    const unsigned id = n >= 2 ? unsigned(r[0]) << 8 | r[1] : 0;
    const unsigned code = n >= 4 ? unsigned(r[2]) << 8 | r[3] : 0;
    if (n == 4 && code == 1)
        return "ACK id=" + std::to_string(id);
    if (n == 8 && code == 3) {
        const auto t = static_cast<std::int32_t>(std::uint32_t(r[4]) << 24 | std::uint32_t(r[5]) << 16
                                                 | std::uint32_t(r[6]) << 8 | r[7]);
        return "TIME id=" + std::to_string(id) + " time=" + std::to_string(t);
    }
    return "UNKNOWN reply (" + std::to_string(n) + " bytes)";
}

// Owns one IPv4 UDP descriptor and closes it when it goes out of scope. fd() is negative when the
// socket could not be created, and run checks for that.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket() { if (fd_ >= 0) ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// errno is read when the message is printed, so this must follow the failing call directly. Exits
// with status 1.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "terminal_sim: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Resolves the host to IPv4 only and takes the first address; the UDP port always comes from the
// options.
int run(const Options& o)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(o.host.c_str(), nullptr, &hints, &found); rc != 0) {
        std::fprintf(stderr, "terminal_sim: cannot resolve host \"%s\": %s\n", o.host.c_str(), ::gai_strerror(rc));
        return 1;
    }
    sockaddr_in server{};
    // Copying sizeof(sockaddr_in) stays within ai_addr, because the hints restrict the results to
    // AF_INET.
    std::memcpy(&server, found->ai_addr, sizeof server);
    ::freeaddrinfo(found);
    server.sin_port = htons(o.port);

    Socket sock;
    if (sock.fd() < 0)
        fail("socket");
    // Without --from-port, the socket gets an ephemeral port at the first sendto. That is why
    // getsockname is asked only after sending.
    if (o.fromPort) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(o.fromPort);
        if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            fail("bind to port " + std::to_string(o.fromPort));
    }

    char serverText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &server.sin_addr, serverText, sizeof serverText);

    int status = 0;
    // Per datagram: build, send, optionally print, then wait once for a reply of up to timeoutMs.
    // A missing reply does not stop the loop.
    for (long n = 0; n < o.count; ++n) {
        const auto datagram = buildDatagram(o);
        if (::sendto(sock.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
                     sizeof server) != static_cast<ssize_t>(datagram.size()))
            fail("send");
        // With --no-wait, only the first send is printed, and a count line follows after the loop.
        if (n == 0 || o.wait) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len);
            std::printf("sent %zu bytes to %s:%u from port %u: %s\n", datagram.size(), serverText, o.port,
                        ntohs(local.sin_port), hex(datagram.data(), datagram.size()).c_str());
        }
        if (!o.wait)
            continue;

        pollfd p{sock.fd(), POLLIN, 0};
        // With --timeout-ms 0, poll only checks whether a reply is already there and does not
        // wait.
        const int ready = ::poll(&p, 1, o.timeoutMs);
        if (ready < 0)
            fail("poll");
        // Status 2 is never reset, so a single missed reply makes the whole run exit with 2, even
        // if later replies arrive.
        if (ready == 0) {
            std::printf("no reply within %d ms\n", o.timeoutMs);
            status = 2;
            continue;
        }
        // 65536 bytes holds any UDP datagram, so no reply is cut short. The socket is not
        // connected: the reply read is simply the next datagram to arrive, from any sender, and it
        // is not matched to the datagram just sent.
        std::uint8_t reply[65536];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = ::recvfrom(sock.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0)
            fail("receive"); // e.g. ECONNREFUSED: nothing listens on the port
        char fromText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
        std::printf("reply from %s:%u: %s\n%s\n", fromText, ntohs(from.sin_port),
                    hex(reply, static_cast<std::size_t>(got)).c_str(),
                    describeReply(reply, static_cast<std::size_t>(got)).c_str());
    }
    if (!o.wait && o.count > 1)
        std::printf("sent %ld datagrams\n", o.count);
    std::fflush(stdout);
    return status;
}

} // namespace

// Any status from run passes straight through; a usage error prints its message and the synopsis
// and returns 1.
int main(int argc, char** argv)
{
    try {
        return run(parseArgs(argc, argv));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "terminal_sim: %s\n%s(terminal_sim --help explains the options)\n", e.what(), kSynopsis);
        return 1;
    }
}
