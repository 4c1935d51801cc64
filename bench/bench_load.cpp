// bench_load: drives the running program over loopback, scenario by scenario,
// and waits until every datagram is handled: its "R:" line in the program's
// analog_value.log and, for a known terminal, its reply and its row. Right
// before and right after each scenario it runs bench_floor for the same kind
// of datagrams, so that both see the same machine; every scenario runs in
// several rounds and the table gives the medians.
//
//   bench_load --free-port
//   bench_load --port P --workdir W --pid PID --db-port N --floor PATH --floor-dir D
//              [--db-host H] [--db-user U] [--rounds N] [--scale F] [--only NAME,...]
//              [--pin CPU,...]
//
// The database password comes from $VK_BENCH_DB_PASSWORD; bench_floor gets the
// environment as it is ($VELKARAN_HKLM names the program's settings). --scale
// shrinks every count (for a quick try); --only runs the named scenarios
// (unknown, known, burst, burst-known, growth, flood). --pin names the CPUs that the
// program was started on: the floor runs on the same ones and the load tool
// on the others, so that program and floor are measured on equal cores.

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::Bytes;
using bench::fixed;
using bench::freeUdpPort;
using bench::median;
using bench::sysError;
using bench::UdpSocket;

// How long waitHandled, growth and flood wait with no new line or reply before they stop. Whatever
// is still missing then counts as lost.
constexpr auto kStallLimit = 30s; // no progress for this long: the rest is counted lost
// Datagram i goes to sender i % 4; e.g. of 10 datagrams, sender 0 sends 0, 4 and 8.
constexpr int kBurstSenders = 4;
// The first and last windows of growth are this many lines, or a quarter of the run if that is
// less.
constexpr std::size_t kGrowthWindow = 10000;
// growth keeps at most this many datagrams sent but not yet logged. The program's queue stays full
// but bounded.
constexpr std::size_t kGrowthOutstanding = 4000;
// growth runs at most this many times, and never more often than there are rounds.
constexpr int kGrowthRuns = 3;

// ------------------------------------------------------------------ flood
// 8192-byte datagrams, the most the listener takes: about 24.6 KB of memo
// text each, so a flood passes the memo's bound and shows whether resident
// memory stays flat beyond it.
constexpr std::size_t kFloodBytes = 8192;
// How many datagrams a flood keeps sent but not yet logged at one time.
constexpr std::size_t kFloodOutstanding = 64;
// Compared with LogWatcher::lineChars, a count of characters, to decide when the flood's text has
// passed the bound.
constexpr double kMemoCapacity = 64.0 * 1048576; // the memo's bound, UTF-8 bytes
// Resident memory may grow this much between reaching the bound and the end.
constexpr double kFloodFlatMiB = 8;

// Seconds as a double; negative when `to` is earlier, which finish turns into a rate of 0.
double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// ------------------------------------------------------------- log watcher

/// Follows analog_value.log on a thread of its own and notes, for the tag it
/// expects, which sequence numbers got their "R:" line and when it was seen.
class LogWatcher {
public:
    // The thread starts here and retries opening the file every millisecond until it exists.
    explicit LogWatcher(std::filesystem::path path) : path_(std::move(path))
    {
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins the thread. Its sleeps are at most 1 ms, so this returns promptly.
    ~LogWatcher()
    {
        stop_ = true;
        thread_.join();
    }
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Switches to a new tag and clears every figure under the lock. From then on only lines with
    // this tag and a sequence number below count are noted; e.g. expect(t, 5000) ignores sequence
    // 5000 and any earlier tag.
    void expect(std::uint32_t tag, std::size_t count)
    {
        std::lock_guard lock(mutex_);
        tag_ = tag;
        seenSeq_.assign(count, false);
        times_.clear();
        times_.reserve(count);
        chars_ = 0;
        duplicates_ = 0;
        seen_ = 0;
    }

    // Atomic, so polling loops can read it without the lock.
    std::size_t seen() const { return seen_.load(); }

    // The time the last new line was seen, or a default time point when none was. finish then sees
    // a negative span.
    Clock::time_point lastSeen() const
    {
        std::lock_guard lock(mutex_);
        return times_.empty() ? Clock::time_point{} : times_.back();
    }
    /// When the k-th expected line (in the order they were logged) was seen.
    std::vector<Clock::time_point> times() const
    {
        // One time per expected line, in the order found, not by sequence number; growth indexes
        // it by position.
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Indexed by sequence number: true once that number's "R:" line was seen.
    std::vector<bool> seenSeq() const
    {
        std::lock_guard lock(mutex_);
        return seenSeq_;
    }
    /// Characters of the expected "R:" lines as the memo shows them.
    std::uint64_t lineChars() const
    {
        std::lock_guard lock(mutex_);
        return chars_;
    }
    std::size_t duplicates() const
    {
        std::lock_guard lock(mutex_);
        return duplicates_;
    }

private:
    // Reads from the start of the file, so older lines are parsed too and dropped by their tag. A
    // read of 0 means the end of what is written so far. The loop then sleeps briefly and reads
    // again, following the file as it grows.
    void run()
    {
        int fd = -1;
        std::string pending;
        // 1 MiB per read, so a backlog is taken in large pieces.
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            if (fd < 0) {
                fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
            }
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            // Every line of one read gets this same time, so line times are only as fine as the
            // reads are frequent.
            const auto now = Clock::now();
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t start = 0;
            // Held over the whole chunk, so readers never see only part of a chunk's lines noted.
            std::lock_guard lock(mutex_);
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                onLine(std::string_view(pending).substr(start, end - start), now);
            // A line whose newline has not arrived stays in pending until the next read completes
            // it.
            pending.erase(0, start);
        }
        if (fd >= 0)
            ::close(fd);
    }

    // Accepts only digits and upper-case hex letters; anything else, lower case included, rejects
    // the line.
    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // "<date> <time> <ip>:<port> R:<dump> \r" with a dump of 14 bytes or more
    // (the flood's datagrams carry the same 14 bytes in front).
    void onLine(std::string_view line, Clock::time_point now)
    {
        // Needs " R:" and then at least 14 three-character byte groups followed by " \r"; a
        // 14-byte datagram gives 44 characters. Only the first 14 bytes are decoded, so the
        // flood's longer dumps are read the same way.
        const std::size_t marker = line.find(" R:");
        if (marker == std::string_view::npos)
            return;
        std::string_view dump = line.substr(marker + 3);
        if (dump.size() < 14 * 3 + 2 || (dump.size() - 2) % 3 != 0 || !dump.ends_with(" \r"))
            return;
        std::uint8_t bytes[14];
        for (int i = 0; i < 14; ++i) {
            const int high = hexDigit(dump[i * 3]), low = hexDigit(dump[i * 3 + 1]);
            if (high < 0 || low < 0)
                return;
            bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
        // A big-endian 32-bit field from four decoded bytes. Offset 2 holds the sequence number
        // after the 2-byte ID and offset 6 the tag, as telemetry lays them out.
        auto field = [&](int first) {
            return std::uint32_t(bytes[first]) << 24 | std::uint32_t(bytes[first + 1]) << 16
                | std::uint32_t(bytes[first + 2]) << 8 | bytes[first + 3];
        };
        const std::uint32_t seq = field(2);
        if (field(6) != tag_ || seq >= seenSeq_.size())
            return;
        // A second line for the same sequence number is counted, but neither timed nor added to
        // the characters.
        if (seenSeq_[seq]) {
            ++duplicates_;
            return;
        }
        seenSeq_[seq] = true;
        times_.push_back(now);
        chars_ += line.size() - 2; // the file adds " \r" (and "\n") to the memo's line
        ++seen_;
    }

    // The mutex guards tag_, seenSeq_, times_, chars_ and duplicates_. seen_ is also written under
    // it, but is atomic for lock-free reads.
    const std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> seen_{0};
    mutable std::mutex mutex_;
    std::uint32_t tag_ = 0;
    std::vector<bool> seenSeq_;
    std::vector<Clock::time_point> times_;
    std::uint64_t chars_ = 0;
    std::size_t duplicates_ = 0;
    std::thread thread_;
};

// --------------------------------------------------------- reply collector

/// Receives the replies to a set of sockets on a thread of its own; each
/// socket's replies must carry its terminal ID.
class ReplyCollector {
public:
    // fds and ids are parallel: a reply on fds[i] must start with ids[i]. The sockets belong to
    // the caller and must stay open until this collector is destroyed.
    ReplyCollector(std::vector<int> fds, std::vector<std::uint16_t> ids)
        : fds_(std::move(fds)), ids_(std::move(ids)), counts_(fds_.size(), 0)
    {
        thread_ = std::thread([this] { run(); });
    }
    // poll waits at most 20 ms, so stop_ is noticed within that time.
    ~ReplyCollector()
    {
        stop_ = true;
        thread_.join();
    }
    ReplyCollector(const ReplyCollector&) = delete;
    ReplyCollector& operator=(const ReplyCollector&) = delete;

    std::size_t valid() const { return valid_.load(); }
    std::size_t invalid() const { return invalid_.load(); }
    // The time of the latest reply, valid or not; a default time point if none has come.
    Clock::time_point last() const
    {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Valid replies per socket, in the order of fds.
    std::vector<std::size_t> counts() const
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    void run()
    {
        std::vector<pollfd> polled;
        for (int fd : fds_)
            polled.push_back({fd, POLLIN, 0});
        while (!stop_) {
            // A timeout or error only loops back to check stop_.
            if (::poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & POLLIN))
                    continue;
                std::uint8_t reply[64];
                ssize_t n;
                // Drains each ready socket until recv fails, normally because MSG_DONTWAIT would
                // otherwise block.
                while ((n = ::recv(fds_[i], reply, sizeof reply, MSG_DONTWAIT)) >= 0) {
                    // A valid reply has 4 or 8 bytes and starts with the socket's ID, big-endian;
                    // for ID 42 those bytes are 0x00 and 0x2A.
                    const bool ok = (n == 4 || n == 8) && (reply[0] << 8 | reply[1]) == ids_[i];
                    std::lock_guard lock(mutex_);
                    last_ = Clock::now();
                    if (ok) {
                        ++counts_[i];
                        ++valid_;
                    } else {
                        ++invalid_;
                    }
                }
            }
        }
    }

    const std::vector<int> fds_;
    const std::vector<std::uint16_t> ids_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> valid_{0}, invalid_{0};
    mutable std::mutex mutex_;
    std::vector<std::size_t> counts_;
    Clock::time_point last_{};
    std::thread thread_;
};

// ---------------------------------------------------------------- database

class Database {
public:
    // Connects to the rq48t database; a failed connection throws with the library's message.
    Database(const std::string& host, unsigned port, const std::string& user, const std::string& password)
        : db_(::mysql_init(nullptr))
    {
        if (!::mysql_real_connect(db_, host.c_str(), user.c_str(), password.c_str(), "rq48t", port, nullptr, 0))
            throw std::runtime_error(std::string("database: ") + ::mysql_error(db_));
    }
    ~Database() { ::mysql_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// Which sequence numbers of `tag` have their row, with the ID `idOf(seq)`.
    std::vector<bool> rows(std::uint32_t tag, std::size_t count, const std::function<std::uint16_t(std::size_t)>& idOf)
    {
        // Fetches id and AI0, the sequence number, of every row whose AI1 equals the tag. A
        // sequence number counts as found only if it is in range and its row's id is idOf of it,
        // so rows of other terminals do not count.
        const std::string sql = "SELECT `id`, `AI0` FROM `rq48tdbnew` WHERE `AI1` = "
            + std::to_string(static_cast<std::int32_t>(tag));
        if (::mysql_query(db_, sql.c_str()) != 0)
            throw std::runtime_error(std::string("database: ") + ::mysql_error(db_));
        std::vector<bool> found(count, false);
        MYSQL_RES* result = ::mysql_store_result(db_);
        if (!result)
            throw std::runtime_error(std::string("database: ") + ::mysql_error(db_));
        while (MYSQL_ROW row = ::mysql_fetch_row(result)) {
            const long id = std::strtol(row[0], nullptr, 10);
            const unsigned long seq = std::strtoul(row[1], nullptr, 10);
            if (seq < count && id == idOf(seq))
                found[seq] = true;
        }
        ::mysql_free_result(result);
        return found;
    }

private:
    MYSQL* db_;
};

// ------------------------------------------------------------------ procfs

long rssKiB(pid_t pid)
{
    // The VmRSS value in /proc/<pid>/status, in KiB; -1 when the line or the process is gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

/// User plus system CPU seconds of the process, all its threads.
double cpuSeconds(pid_t pid)
{
    // Fields are read after the last ')', since the command name inside the parentheses may itself
    // hold spaces or parentheses. Returns 0 when the file cannot be read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The first field after ") " is field 3, the state. utime is field 14 and stime 15, both in
    // clock ticks.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Ticks to seconds; e.g. 250 ticks at 100 per second are 2.5 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

/// The system's count of UDP datagrams dropped for a full receive buffer.
long udpReceiveBufferErrors()
{
    // /proc/net/snmp has two "Udp:" lines, one of names and one of values. Their tokens are paired
    // until RcvbufErrors is found. The count covers the whole system, and is -1 when absent.
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Udp:", 0) != 0)
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RcvbufErrors")
            return std::stol(value);
    }
    return -1;
}

// ------------------------------------------------------------------ options

struct Options {
    // Zero or empty marks a required option that was not given; parse rejects that.
    std::uint16_t port = 0;
    std::filesystem::path workdir;
    pid_t pid = 0;
    std::string dbHost = "127.0.0.1";
    unsigned dbPort = 0;
    std::string dbUser = "velkaran";
    std::string floor;
    std::string floorDir;
    int rounds = 3;
    double scale = 1;
    std::vector<int> pin; // the CPUs of the program and the floor; the load tool keeps off them
    // Empty means every scenario runs.
    std::set<std::string> only;
};

// -------------------------------------------------------------------- floor

std::string readTail(const std::string& path)
{
    // The last 2000 characters of a file, for an error message.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

/// Runs bench_floor with `args` and returns its datagrams per second.
double runFloor(const Options& o, const std::vector<std::string>& args)
{
    // Runs the floor in the same directory each time, so each run rewrites its files there. Stdout
    // comes through a pipe, read to the end; stderr goes to floor.err. The rate is the number
    // after " rate=". A non-zero exit, a signal or no rate throws with the output and the error
    // file's tail.
    std::vector<std::string> all = {o.floor, "--dir", o.floorDir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The CPU set is built before fork, so the child makes only the few calls it needs before
    // exec.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : o.pin)
        CPU_SET(cpu, &cpus);
    // Qt's warnings go to a file of their own, shown only when the floor fails.
    const std::string errorFile = o.floorDir + "/floor.err";
    // O_CLOEXEC on this file and on the pipe keeps stray copies out of the child. The dup2 copies
    // onto stdout and stderr do not carry the flag and survive exec.
    const int errors = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errors < 0)
        throw sysError("open " + errorFile);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw sysError("pipe");
    const pid_t child = ::fork();
    if (child < 0)
        throw sysError("fork");
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (!o.pin.empty())
            ::sched_setaffinity(0, sizeof cpus, &cpus);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(errors);
    // The parent's write end is already closed, so read returns 0 once the floor has exited and
    // its copy is closed.
    std::string text;
    char buffer[4096];
    // A -1 with EINTR reads again; any other error stops reading.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::size_t at = text.find(" rate=");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
        throw std::runtime_error("bench_floor failed (status " + std::to_string(status) + "): " + text
                                 + readTail(errorFile));
    // Six characters skip " rate=".
    return std::strtod(text.c_str() + at + 6, nullptr);
}

// ---------------------------------------------------------------- scenarios

/// One round of a scenario.
struct Measure {
    // rate is datagrams handled per second; lost counts missing lines, rows or replies.
    double rate = 0;
    std::size_t lost = 0;
    std::string note;
};

// ratio is the median of the per-round ratios; an empty target marks a row that only informs.
struct Row {
    std::string scenario;
    std::size_t count = 0;
    double rate = 0;
    double floor = 0;
    double ratio = 0;
    std::size_t lost = 0;
    std::string target; // what the row must meet, "" when it only informs
    bool met = true;
    std::string note;
};

/// The rounds of one scenario, each with the floor measured right before it.
struct Series {
    // rounds and floors are parallel, one floor per round.
    std::string scenario;
    std::size_t count = 0;
    double minRatio = 0; // 0: no rate target, only "none lost"
    std::vector<Measure> rounds;
    std::vector<double> floors;

    void add(Measure m, double floor)
    {
        rounds.push_back(std::move(m));
        floors.push_back(floor);
    }

    // Takes the medians of rates, floors and ratios separately, so ratio need not equal rate /
    // floor. E.g. rounds of 900/1000, 800/1000 and 950/1100 give 0.90, 0.80 and 0.86, median 0.86.
    // met needs nothing lost in any round and a median ratio of at least minRatio.
    Row summary() const
    {
        Row row{scenario, count};
        std::vector<double> rates, ratios;
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            const Measure& m = rounds[i];
            rates.push_back(m.rate);
            // A floor of 0 gives a ratio of 0.
            ratios.push_back(floors[i] > 0 ? m.rate / floors[i] : 0);
            row.lost += m.lost;
            row.note += "\n    round " + std::to_string(i + 1) + ": " + fixed(m.rate, 0) + "/s, floor "
                + fixed(floors[i], 0) + "/s, ratio " + fixed(ratios.back(), 2) + ", lost "
                + std::to_string(m.lost) + "; " + m.note;
        }
        row.rate = median(rates);
        row.floor = median(floors);
        row.ratio = median(ratios);
        row.target = minRatio > 0 ? ">= " + fixed(minRatio, 2) + " x floor, none lost" : "none lost";
        row.met = row.lost == 0 && row.ratio >= minRatio;
        return row;
    }
};

// Holds the watcher on the program's log, a database connection and the tag counter. Each scenario
// takes a new tag and builds its datagrams before timing. It tells the watcher what to expect,
// notes the program's CPU time, sends, waits, and turns the counts into a Measure.
class Bench {
public:
    // o_ is a reference, so the Options must outlive the Bench, as main's do.
    explicit Bench(const Options& o) : o_(o), watcher_(o.workdir / "analog_value.log")
    {
        const char* password = std::getenv("VK_BENCH_DB_PASSWORD");
        db_ = std::make_unique<Database>(o.dbHost, o.dbPort, o.dbUser, password ? password : "");
        std::random_device random;
        // 24 random bits shifted left by 6 start each run's tags at a different point, leaving the
        // low 6 bits for the index. Lines and rows from earlier runs then rarely carry a tag this
        // run expects.
        tagBase_ = (random() & 0x00FFFFFFu) << 6;
        // Starts from the small list, so kKnownId is known and kUnknownId is not.
        writeList(bench::kSmallList);
    }

    /// Returns once the program logs datagrams, and everything sent before is handled.
    void waitReady()
    {
        // Sends an unknown datagram every 100 ms until one is logged; 100000 slots cover every
        // sequence number reachable in 60 s. The 500 ms afterwards lets probes still in flight be
        // handled; their lines are ignored once the next scenario switches tags.
        const std::uint32_t tag = nextTag();
        watcher_.expect(tag, 100000);
        UdpSocket probe;
        const auto deadline = Clock::now() + 60s;
        for (std::uint32_t i = 0; watcher_.seen() == 0; ++i) {
            if (Clock::now() > deadline)
                throw std::runtime_error("the program logged no datagram within 60 s");
            probe.sendTo(o_.port, bench::telemetry(bench::kUnknownId, i, tag, bench::terminalNow()));
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(500ms);
    }

    /// From one socket, one send after the other.
    Measure unknownBackToBack(std::size_t count)
    {
        // Sends every datagram from one socket as fast as sendto returns. The rate runs from the
        // first send to the last logged line, and lines still missing after the stall limit count
        // as lost.
        const std::uint32_t tag = nextTag();
        const auto datagrams = make(count, [](std::size_t) { return bench::kUnknownId; }, tag);
        watcher_.expect(tag, count);
        const Probe probe(*this);
        UdpSocket socket;
        const auto start = Clock::now();
        for (const auto& d : datagrams)
            socket.sendTo(o_.port, d);
        waitHandled(count, nullptr, 0);
        return finish(count, start, watcher_.lastSeen(), count - watcher_.seen(), probe);
    }

    /// Several threads, each with a socket and a share, whole batches per system call.
    Measure unknownBurst(std::size_t count)
    {
        // Each sender builds its messages before the start, and all wait on go, so the clock
        // starts only when every sender is ready. The note adds the send rate and the rise in the
        // system's receive-buffer drops during the scenario.
        const std::uint32_t tag = nextTag();
        const auto datagrams = make(count, [](std::size_t) { return bench::kUnknownId; }, tag);
        watcher_.expect(tag, count);
        const Probe probe(*this);
        const long dropped = udpReceiveBufferErrors();

        std::vector<std::thread> senders;
        std::atomic<int> ready{0}, failed{0};
        std::atomic<bool> go{false};
        const sockaddr_in to = UdpSocket::loopback(o_.port);
        for (int s = 0; s < kBurstSenders; ++s) {
            senders.emplace_back([&, s] {
                UdpSocket socket;
                std::vector<iovec> vectors;
                for (std::size_t i = s; i < count; i += kBurstSenders)
                    vectors.push_back({const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()});
                std::vector<mmsghdr> messages(vectors.size());
                for (std::size_t i = 0; i < vectors.size(); ++i) {
                    // Every message points at the one `to` on this function's stack, which lives
                    // until the senders are joined.
                    messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
                    messages[i].msg_hdr.msg_namelen = sizeof to;
                    messages[i].msg_hdr.msg_iov = &vectors[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                ++ready;
                while (!go)
                    std::this_thread::yield();
                for (std::size_t sent = 0; sent < messages.size();) {
                    // sendmmsg takes up to 256 messages per call and may send fewer; the loop
                    // carries on from the count it returns.
                    const int n = ::sendmmsg(socket.fd(), messages.data() + sent,
                                             static_cast<unsigned>(std::min<std::size_t>(256, messages.size() - sent)), 0);
                    if (n > 0) {
                        sent += static_cast<std::size_t>(n);
                    } else if (errno != EINTR) {
                        ++failed;
                        return;
                    }
                }
            });
        }
        while (ready < kBurstSenders)
            std::this_thread::yield();
        const auto start = Clock::now();
        go = true;
        for (auto& t : senders)
            t.join();
        // The time taken to hand every datagram to the kernel, kept apart from the handled rate.
        const double sendSeconds = secondsBetween(start, Clock::now());
        if (failed)
            throw std::runtime_error("sendmmsg failed in " + std::to_string(failed.load()) + " senders");
        waitHandled(count, nullptr, 0);
        Measure m = finish(count, start, watcher_.lastSeen(), count - watcher_.seen(), probe);
        m.note += "; sent in " + fixed(sendSeconds, 3) + " s (" + fixed(double(count) / sendSeconds, 0)
            + "/s); system receive-buffer drops " + std::to_string(udpReceiveBufferErrors() - dropped);
        return m;
    }

    // Sends one datagram and waits up to 10 s for a reply before the next, so the program holds at
    // most one at a time. A reply counts if it has 4 or 8 bytes and starts with kKnownId.
    Measure knownOneByOne(std::size_t count)
    {
        const std::uint32_t tag = nextTag();
        const auto idOf = [](std::size_t) { return bench::kKnownId; };
        const auto datagrams = make(count, idOf, tag);
        watcher_.expect(tag, count);
        const Probe probe(*this);
        UdpSocket socket;
        std::size_t replies = 0;
        Clock::time_point lastReply{};
        const auto start = Clock::now();
        for (const auto& d : datagrams) {
            socket.sendTo(o_.port, d);
            pollfd p{socket.fd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                continue; // no reply: counted lost below
            std::uint8_t reply[64];
            const ssize_t n = ::recv(socket.fd(), reply, sizeof reply, 0);
            lastReply = Clock::now();
            if ((n == 4 || n == 8) && (reply[0] << 8 | reply[1]) == bench::kKnownId)
                ++replies;
        }
        waitHandled(count, nullptr, 0);
        return knownResult(count, tag, start, lastReply, replies, idOf, probe);
    }

    // Sends everything at once. A 32 MiB receive buffer (32 << 20 bytes) lets replies queue while
    // the collector drains them. The wait lasts until every line and every valid reply is in, or
    // progress stalls.
    Measure knownBackToBack(std::size_t count)
    {
        const std::uint32_t tag = nextTag();
        const auto idOf = [](std::size_t) { return bench::kKnownId; };
        const auto datagrams = make(count, idOf, tag);
        watcher_.expect(tag, count);
        const Probe probe(*this);
        UdpSocket socket;
        // SO_RCVBUFFORCE needs privilege; without it the plain request is capped by the system's
        // maximum.
        socket.enlargeReceiveBuffer(32 << 20);
        ReplyCollector replies({socket.fd()}, {bench::kKnownId});
        const auto start = Clock::now();
        for (const auto& d : datagrams)
            socket.sendTo(o_.port, d);
        waitHandled(count, &replies, count);
        return knownResult(count, tag, start, replies.last(), replies.valid(), idOf, probe);
    }

    /// One datagram from each of `terminals` sockets, each its own known ID.
    Measure knownBurst(std::size_t terminals)
    {
        // Puts IDs 1000 to 1000 + terminals - 1 on the list first, and restores the small list at
        // the end. Each terminal has its own socket and sends one datagram. The open-file limit
        // allows one descriptor per socket plus 64.
        writeList(bench::manyIds(static_cast<int>(terminals)));
        const std::uint32_t tag = nextTag();
        const auto idOf = [](std::size_t seq) { return static_cast<std::uint16_t>(bench::kManyFirst + seq); };
        const auto datagrams = make(terminals, idOf, tag);
        raiseOpenFileLimit(terminals + 64);
        std::vector<std::unique_ptr<UdpSocket>> sockets;
        std::vector<int> fds;
        std::vector<std::uint16_t> ids;
        for (std::size_t i = 0; i < terminals; ++i) {
            sockets.push_back(std::make_unique<UdpSocket>());
            fds.push_back(sockets.back()->fd());
            ids.push_back(idOf(i));
        }
        watcher_.expect(tag, terminals);
        const Probe probe(*this);
        ReplyCollector replies(fds, ids);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < terminals; ++i)
            sockets[i]->sendTo(o_.port, datagrams[i]);
        waitHandled(terminals, &replies, terminals);
        const auto counts = replies.counts();
        // A terminal counts as answered only with exactly one valid reply; 0 or 2 both count as
        // not answered.
        const auto answered = static_cast<std::size_t>(
            std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c == 1; }));
        Measure m = knownResult(terminals, tag, start, replies.last(), answered, idOf, probe);
        writeList(bench::kSmallList);
        return m;
    }

    /// Unknown terminals with the program's queue kept full but bounded; the
    /// first and the last window compared, and resident memory against the
    /// text the memo gained.
    std::vector<Row> growth(std::size_t count)
    {
        // Keeps up to kGrowthOutstanding datagrams in flight until all are logged or progress
        // stalls, then compares the rate of the first window with that of the last. E.g. 200000
        // datagrams give windows of 10000, and 1000 give 250. Returns rows for the first window,
        // the last window and resident memory.
        const std::size_t window = std::min(kGrowthWindow, count / 4);
        const std::uint32_t tag = nextTag();
        const auto datagrams = make(count, [](std::size_t) { return bench::kUnknownId; }, tag);
        watcher_.expect(tag, count);
        const Probe probe(*this);
        const long rssBefore = rssKiB(o_.pid);
        std::vector<long> rssTrend; // at every tenth of the run
        UdpSocket socket;
        std::size_t sent = 0, lastSeen = 0;
        auto lastProgress = Clock::now();
        // The program's CPU time around the first and the last window: the
        // same CPU a datagram at a lower rate means the machine, not the program.
        std::vector<std::pair<std::size_t, double>> cpuAt; // (lines seen, CPU seconds)
        // The line counts at which the program's CPU time is sampled: the start, the end of the
        // first window, the start of the last, and the end. The loop fills the first three; the
        // fourth is added after it.
        const std::size_t cpuMarks[] = {0, window, count - window, count};
        while (watcher_.seen() < count) {
            const std::size_t seen = watcher_.seen();
            // A sample is taken the first time seen reaches the mark. seen may already have passed
            // it, so the actual count is stored alongside.
            if (cpuAt.size() < 3 && seen >= cpuMarks[cpuAt.size()])
                cpuAt.emplace_back(seen, cpuSeconds(o_.pid));
            if (seen != lastSeen) {
                lastSeen = seen;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > kStallLimit) {
                break;
            }
            // One sample per pass at each tenth; for 200000 the marks are 20000, 40000 and so on.
            if (seen >= (rssTrend.size() + 1) * count / 10)
                rssTrend.push_back(rssKiB(o_.pid));
            // Tops up to seen + kGrowthOutstanding, e.g. 4500 when 500 are logged; it only sleeps
            // while that many are in flight.
            if (sent < count && sent - seen < kGrowthOutstanding) {
                const std::size_t upTo = std::min(count, seen + kGrowthOutstanding);
                for (; sent < upTo; ++sent)
                    socket.sendTo(o_.port, datagrams[sent]);
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
        cpuAt.emplace_back(watcher_.seen(), cpuSeconds(o_.pid));
        // Taken before the settling second, so the times cover only the lines.
        const auto times = watcher_.times();
        std::this_thread::sleep_for(1s); // painting and whatever else settles after the last line
        const long rssAfter = rssKiB(o_.pid);
        const std::size_t handled = times.size();
        // Lines per second between two positions in log order; e.g. 10000 lines in 2.5 s give
        // 4000/s.
        auto rateOver = [&](std::size_t from, std::size_t to) { // lines from..to, by the order logged
            return double(to - from) / secondsBetween(times[from], times[to]);
        };

        Row first{"growth: first " + std::to_string(window) + " of " + std::to_string(count), window};
        Row last{"growth: last " + std::to_string(window) + " of " + std::to_string(count), window};
        first.lost = last.lost = count - handled;
        std::string trend = "rate by tenths of the run:";
        // Rates are computed only when every line was seen and the run holds more than two
        // windows. Otherwise the ratio stays 0 and the last row misses its target.
        if (handled == count && count > 2 * window) {
            first.rate = rateOver(0, window);
            // times has count entries, so the last window ends at index count - 1.
            last.rate = rateOver(count - 1 - window, count - 1);
            last.ratio = last.rate / first.rate;
            for (int t = 0; t < 10; ++t)
                trend += " " + fixed(rateOver(std::max<std::size_t>(t * count / 10, 0),
                                              std::min((t + 1) * count / 10, count - 1)), 0);
        }
        last.target = ">= 0.80 x first, none lost";
        last.met = last.lost == 0 && last.ratio >= 0.8;
        // The first row has no target and only informs.
        first.note = "program CPU " + fixed(cpuPerDatagram(probe, handled), 1) + " us/datagram; " + trend;
        last.note = "last/first " + fixed(last.ratio, 2);
        // Program CPU microseconds per line between two samples; e.g. 0.5 s over 10000 lines gives
        // 50.0. A missing sample, or no lines between two, shows "-".
        auto cpuOver = [&](std::size_t mark) { // from cpuAt[mark] to the next one
            if (mark + 1 >= cpuAt.size() || cpuAt[mark + 1].first <= cpuAt[mark].first)
                return std::string("-");
            return fixed((cpuAt[mark + 1].second - cpuAt[mark].second)
                             / double(cpuAt[mark + 1].first - cpuAt[mark].first) * 1e6, 1);
        };
        if (cpuAt.size() == 4)
            last.note += "; program CPU " + cpuOver(0) + " us/datagram over the first window, " + cpuOver(2)
                + " over the last";

        // Each datagram puts its "R:" line and "Id=false" on screen, each a line of its own.
        const std::uint64_t memoChars = watcher_.lineChars() + std::uint64_t(handled) * (8 + 2);
        const double rssGrowth = double(rssAfter - rssBefore) * 1024;
        const double memoBytes = 2.0 * double(memoChars); // the memo holds its text as UTF-16
        Row memory{"growth: resident memory", count};
        memory.lost = count - handled;
        // Met when RSS grows by at most twice the memo's UTF-16 text; e.g. 20 M characters are 40
        // MB and allow 80 MB.
        memory.ratio = memoBytes > 0 ? rssGrowth / memoBytes : 0;
        memory.target = "RSS growth <= 2 x memo text";
        memory.met = rssGrowth <= 2 * memoBytes;
        memory.note = "RSS " + fixed(rssBefore / 1024.0, 1) + " -> " + fixed(rssAfter / 1024.0, 1) + " MiB (+"
            + fixed(rssGrowth / 1048576.0, 1) + " MiB, " + fixed(rssGrowth / double(std::max<std::size_t>(handled, 1)), 0)
            + " B/datagram); memo text +" + fixed(double(memoChars) / 1e6, 2) + " M characters = "
            + fixed(memoBytes / 1048576.0, 1) + " MiB as UTF-16 (" + fixed(memoBytes / double(std::max<std::size_t>(handled, 1)), 0)
            + " B/datagram); RSS by tenths (MiB):";
        for (long kib : rssTrend)
            memory.note += " " + fixed(kib / 1024.0, 0);
        return {first, last, memory};
    }

    /// 8192-byte datagrams from an unknown terminal, a few outstanding at a
    /// time, far past the memo's bound: resident memory before, when the
    /// flood's own text has passed the bound (the memo then holds flood
    /// lines only), at every tenth of the rest and at the end.
    Row flood(std::size_t count)
    {
        // Uses growth's top-up loop with kFloodOutstanding. RSS is sampled before, once when the
        // counted text reaches kMemoCapacity, at up to nine tenths of the remainder, and after a
        // settling second. met needs the bound reached and no later sample over kFloodFlatMiB
        // above the sample at the bound.
        const std::uint32_t tag = nextTag();
        watcher_.expect(tag, count);
        const Probe probe(*this);
        const long rssBefore = rssKiB(o_.pid);
        long rssAtBound = -1;
        std::size_t boundAt = 0;
        std::vector<long> pastBound; // at every tenth of the datagrams after the bound
        UdpSocket socket;
        // One clock value for every datagram of the flood.
        const std::int32_t clock = bench::terminalNow();
        std::size_t sent = 0, lastSeen = 0;
        auto lastProgress = Clock::now();
        const auto start = Clock::now();
        while (watcher_.seen() < count) {
            const std::size_t seen = watcher_.seen();
            if (seen != lastSeen) {
                lastSeen = seen;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > kStallLimit) {
                break;
            }
            if (rssAtBound < 0 && double(watcher_.lineChars()) >= kMemoCapacity) {
                rssAtBound = rssKiB(o_.pid);
                boundAt = seen;
            } else if (rssAtBound >= 0 && pastBound.size() < 9
                       && seen >= boundAt + (pastBound.size() + 1) * (count - boundAt) / 10) {
                pastBound.push_back(rssKiB(o_.pid));
            }
            if (sent < count && sent - seen < kFloodOutstanding) {
                for (const std::size_t upTo = std::min(count, seen + kFloodOutstanding); sent < upTo; ++sent) {
                    Bytes d = bench::telemetry(bench::kUnknownId, static_cast<std::uint32_t>(sent), tag, clock);
                    // Everything after the 14 telemetry bytes is 0xA5 filler.
                    d.resize(kFloodBytes, 0xA5);
                    socket.sendTo(o_.port, d);
                }
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
        const std::size_t handled = watcher_.seen();
        // Taken before the settling second, so the rate covers only the datagrams.
        Measure m = finish(count, start, watcher_.lastSeen(), count - handled, probe);
        std::this_thread::sleep_for(1s); // painting and whatever else settles after the last line
        const long rssEnd = rssKiB(o_.pid);

        Row row{"flood: 8192-byte datagrams, resident memory", count};
        row.rate = m.rate;
        row.lost = count - handled;
        row.target = "RSS past the bound +<= " + fixed(kFloodFlatMiB, 0) + " MiB";
        long highest = rssEnd;
        for (long kib : pastBound)
            highest = std::max(highest, kib);
        const double growthMiB = (highest - rssAtBound) / 1024.0;
        row.met = rssAtBound >= 0 && growthMiB <= kFloodFlatMiB;
        const auto mib = [](long kib) { return fixed(kib / 1024.0, 1); };
        row.note = "memo text of the flood " + fixed(double(watcher_.lineChars()) / 1048576.0, 0) + " MiB; RSS before "
            + mib(rssBefore) + " MiB, ";
        if (rssAtBound < 0) {
            row.note += "the bound was never reached; at the end " + mib(rssEnd) + " MiB";
        } else {
            row.note += "at the bound (after " + std::to_string(boundAt) + " datagrams) " + mib(rssAtBound)
                + " MiB, at the end " + mib(rssEnd) + " MiB; highest past the bound +" + fixed(growthMiB, 1)
                + " MiB; by tenths past the bound (MiB):";
            for (long kib : pastBound)
                row.note += " " + fixed(kib / 1024.0, 0);
        }
        row.note += "; " + m.note;
        return row;
    }

private:
    // The program's CPU time over a scenario.
    struct Probe {
        // The program's CPU seconds at construction, that is, at the start of the scenario.
        explicit Probe(const Bench& b) : cpu(cpuSeconds(b.o_.pid)), pid(b.o_.pid) {}
        double cpu;
        pid_t pid;
    };

    // Microseconds of program CPU per handled datagram since the probe; e.g. 2 s over 20000
    // datagrams gives 100. It is 0 when none was handled.
    static double cpuPerDatagram(const Probe& probe, std::size_t handled)
    {
        return handled ? (cpuSeconds(probe.pid) - probe.cpu) / double(handled) * 1e6 : 0;
    }

    // The first tag of a run is tagBase_ + 1.
    std::uint32_t nextTag() { return tagBase_ + ++tagIndex_; }

    // Built before any timing: sequence number i goes at position i, and every datagram carries
    // one clock value taken now.
    static std::vector<Bytes> make(std::size_t count, const std::function<std::uint16_t(std::size_t)>& idOf,
                                   std::uint32_t tag)
    {
        std::vector<Bytes> datagrams;
        datagrams.reserve(count);
        const std::int32_t clock = bench::terminalNow();
        for (std::size_t i = 0; i < count; ++i)
            datagrams.push_back(bench::telemetry(idOf(i), static_cast<std::uint32_t>(i), tag, clock));
        return datagrams;
    }

    // Rewrites the terminal list in the program's working directory.
    void writeList(const std::vector<int>& ids) const
    {
        bench::writeFileAtomically(o_.workdir / "Velkaran.xml", bench::knownTerminalsXml(ids));
    }

    // Raises the soft limit toward wanted, never past the hard limit. If the hard limit is too
    // low, socket creation in knownBurst throws.
    static void raiseOpenFileLimit(std::size_t wanted)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // Until every "R:" line (and every reply) is in, or nothing moves for the stall limit.
    void waitHandled(std::size_t lines, const ReplyCollector* replies, std::size_t replyCount) const
    {
        // Progress is lines plus valid replies, polled every 100 µs. The wait ends when both
        // targets are reached, or when nothing has changed for kStallLimit; callers count the
        // shortfall.
        auto progress = [&] { return watcher_.seen() + (replies ? replies->valid() : 0); };
        auto done = [&] { return watcher_.seen() >= lines && (!replies || replies->valid() >= replyCount); };
        std::size_t last = progress();
        auto lastChange = Clock::now();
        while (!done()) {
            std::this_thread::sleep_for(100us);
            if (const std::size_t now = progress(); now != last) {
                last = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > kStallLimit) {
                return;
            }
        }
    }

    // The rate is handled datagrams over the span from start to end. A span of 0 or less, or
    // nothing handled, gives 0.
    Measure finish(std::size_t count, Clock::time_point start, Clock::time_point end, std::size_t lost,
                   const Probe& probe) const
    {
        Measure m;
        m.lost = lost;
        const double seconds = secondsBetween(start, end);
        m.rate = seconds > 0 && count > lost ? double(count - lost) / seconds : 0;
        m.note = "program CPU " + fixed(cpuPerDatagram(probe, count - lost), 0) + " us/datagram";
        if (const std::size_t dup = watcher_.duplicates())
            m.note += "; " + std::to_string(dup) + " duplicate lines";
        return m;
    }

    // A datagram is complete only with both its line and its row. lost is the larger of the
    // incomplete count and the missing replies: 4990 complete and 4995 replies of 5000 give 10.
    // The span ends at the later of the last reply and the last line.
    Measure knownResult(std::size_t count, std::uint32_t tag, Clock::time_point start, Clock::time_point lastReply,
                        std::size_t replies, const std::function<std::uint16_t(std::size_t)>& idOf,
                        const Probe& probe)
    {
        const auto seen = watcher_.seenSeq();
        const auto stored = db_->rows(tag, count, idOf);
        std::size_t complete = 0, lines = 0, rows = 0;
        for (std::size_t i = 0; i < count; ++i) {
            lines += seen[i];
            rows += stored[i];
            complete += seen[i] && stored[i];
        }
        const std::size_t lost = std::max(count - complete, count - std::min(replies, count));
        Measure m = finish(count, start, std::max(lastReply, watcher_.lastSeen()), lost, probe);
        m.note += "; R: lines " + std::to_string(lines) + ", rows " + std::to_string(rows) + ", replies "
            + std::to_string(replies);
        return m;
    }

    const Options& o_;
    LogWatcher watcher_;
    std::unique_ptr<Database> db_;
    std::uint32_t tagBase_ = 0;
    std::uint32_t tagIndex_ = 0;
};

// Zeros show as "-", and the met column stays blank for rows without a target.
void printTable(const std::vector<Row>& rows, const Options& o)
{
    std::printf("\n%-46s %9s %10s %10s %6s %5s  %-30s %s\n", "scenario", "datagrams", "handled/s", "floor/s",
                "ratio", "lost", "target", "met");
    std::printf("%s\n", std::string(128, '-').c_str());
    for (const Row& r : rows) {
        const std::string rate = r.rate > 0 ? fixed(r.rate, 0) : "-";
        const std::string floor = r.floor > 0 ? fixed(r.floor, 0) : "-";
        const std::string ratio = r.ratio > 0 ? fixed(r.ratio, 2) : "-";
        std::printf("%-46s %9zu %10s %10s %6s %5zu  %-30s %s\n", r.scenario.c_str(), r.count, rate.c_str(),
                    floor.c_str(), ratio.c_str(), r.lost, r.target.c_str(),
                    r.target.empty() ? "" : (r.met ? "yes" : "NO"));
    }
    std::printf("\nRates and ratios are medians of %d rounds; each round's floor is the mean of one run right\n"
                "before and one right after it. Lost is the total over the rounds. Growth runs %d times after\n"
                "the rounds: the rows show the run with the median last/first, memory the worst run.\n",
                o.rounds, std::min(o.rounds, kGrowthRuns));
    std::string pinned;
    for (int cpu : o.pin)
        pinned += (pinned.empty() ? "" : ",") + std::to_string(cpu);
    std::printf("cores: %u%s\n\nnotes:\n", std::thread::hardware_concurrency(),
                pinned.empty() ? "" : ("; program and floor on CPUs " + pinned + ", the load tool on the others").c_str());
    for (const Row& r : rows)
        std::printf("  %s: %s\n", r.scenario.c_str(), r.note.c_str());
}

// Exit status 2 for bad usage; 1 is a failure and 3 a missed target.
[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "bench_load: %s\nusage: bench_load --free-port\n"
                 "       bench_load --port P --workdir W --pid PID --db-port N --floor PATH --floor-dir D\n"
                 "                  [--db-host H] [--db-user U] [--rounds N] [--scale F] [--only A,B] [--pin C,...]\n",
                 problem.c_str());
    std::exit(2);
}

// Parsed as a double so that --scale takes fractions such as 0.1; the integer options truncate it
// through their casts.
double number(std::string_view option, std::string_view text)
{
    if (const auto value = bench::nonNegativeNumber<double>(text))
        return *value;
    usage(std::string(option) + ": not a number: " + std::string(text));
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            usage(std::string(arg) + ": missing value");
        const std::string_view v = argv[++i];
        if (arg == "--port") o.port = static_cast<std::uint16_t>(number(arg, v));
        else if (arg == "--workdir") o.workdir = std::string(v);
        else if (arg == "--pid") o.pid = static_cast<pid_t>(number(arg, v));
        else if (arg == "--db-host") o.dbHost = std::string(v);
        else if (arg == "--db-port") o.dbPort = static_cast<unsigned>(number(arg, v));
        else if (arg == "--db-user") o.dbUser = std::string(v);
        else if (arg == "--floor") o.floor = std::string(v);
        else if (arg == "--floor-dir") o.floorDir = std::string(v);
        else if (arg == "--rounds") o.rounds = std::max(1, static_cast<int>(number(arg, v)));
        else if (arg == "--scale") o.scale = number(arg, v);
        else if (arg == "--pin") {
            const std::string list(v);
            // An empty item, as in "1,,2", ends in usage.
            for (std::size_t start = 0; start < list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                o.pin.push_back(static_cast<int>(number(arg, list.substr(start, comma - start))));
                start = comma + 1;
            }
        }
        else if (arg == "--only") {
            const std::string list(v);
            // Using <= also takes the item after the last comma. Empty items are skipped, and
            // names are not checked, so an unknown name selects nothing.
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start)
                    o.only.insert(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else usage("unknown option " + std::string(arg));
    }
    if (!o.port || o.workdir.empty() || !o.pid || !o.dbPort || o.floor.empty() || o.floorDir.empty())
        usage("--port, --workdir, --pid, --db-port, --floor and --floor-dir are required");
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    // Prints a port that is free right now, so the program can be started on it.
    if (argc == 2 && std::string_view(argv[1]) == "--free-port") {
        std::printf("%u\n", freeUdpPort());
        return 0;
    }
    const Options o = parse(argc, argv);
    // Keeps this tool off the pinned CPUs. When they are all the CPUs, or the count is unknown,
    // the affinity stays as it was.
    if (!o.pin.empty()) {
        // Off the CPUs that the program and the floor run on, where there are others.
        cpu_set_t rest;
        CPU_ZERO(&rest);
        const int cpus = static_cast<int>(std::thread::hardware_concurrency());
        for (int cpu = 0; cpu < cpus; ++cpu) {
            if (std::find(o.pin.begin(), o.pin.end(), cpu) == o.pin.end())
                CPU_SET(cpu, &rest);
        }
        if (CPU_COUNT(&rest) > 0)
            ::sched_setaffinity(0, sizeof rest, &rest);
    }
    auto wanted = [&](const char* name) { return o.only.empty() || o.only.contains(name); };
    // Scaled counts are rounded and never below 1; e.g. --scale 0.1 gives 2000 unknown, 500 known
    // and 100 terminals.
    auto scaled = [&](std::size_t count) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(double(count) * o.scale)));
    };
    const std::size_t unknownCount = scaled(20000), knownCount = scaled(5000), terminals = scaled(1000);
    const std::string unknownText = std::to_string(unknownCount), knownText = std::to_string(knownCount),
                      terminalsText = std::to_string(terminals);
    try {
        Bench bench(o);
        bench.waitReady();
        // The number after the count is minRatio; series without one only need nothing lost.
        Series unknown{"unknown terminals, back to back", unknownCount, 0.80};
        Series burst{"burst: unknown terminals, all at once", unknownCount};
        Series oneByOne{"known terminal, each after the previous reply", knownCount, 0.85};
        Series backToBack{"known terminal, back to back", knownCount, 0.85};
        Series many{"burst: " + terminalsText + " known terminals, one each", terminals};
        // The floor is measured right before and right after each round's
        // program runs, and the mean of the two is the round's reference: the
        // machine's speed drifts, and bracketing halves what a drift does.
        auto bracketed = [&](const std::vector<std::string>& floorArgs, auto&& programRuns) {
            const double before = runFloor(o, floorArgs);
            auto measures = programRuns();
            const double after = runFloor(o, floorArgs);
            return std::make_pair(std::move(measures), (before + after) / 2);
        };
        for (int round = 1; round <= o.rounds; ++round) {
            std::fprintf(stderr, "round %d of %d\n", round, o.rounds);
            if (wanted("unknown") || wanted("burst")) {
                // Both unknown scenarios run inside one bracket and share the unknown floor.
                auto [m, floor] = bracketed({"--kind", "unknown", "--count", unknownText}, [&] {
                    // One optional slot per scenario, so a scenario not wanted adds no round.
                    std::vector<std::optional<Measure>> r(2);
                    if (wanted("unknown"))
                        r[0] = bench.unknownBackToBack(unknownCount);
                    if (wanted("burst"))
                        r[1] = bench.unknownBurst(unknownCount);
                    return r;
                });
                if (m[0])
                    unknown.add(*m[0], floor);
                if (m[1])
                    burst.add(*m[1], floor);
            }
            if (wanted("known")) {
                auto [m, floor] = bracketed({"--kind", "known", "--count", knownText}, [&] {
                    return std::vector<Measure>{bench.knownOneByOne(knownCount), bench.knownBackToBack(knownCount)};
                });
                oneByOne.add(m[0], floor);
                backToBack.add(m[1], floor);
            }
            if (wanted("burst-known")) {
                // The floor runs against a list of the same size as the burst's, with the same
                // number of datagrams.
                auto [m, floor] = bracketed({"--kind", "known", "--many", terminalsText, "--count", terminalsText},
                                            [&] { return bench.knownBurst(terminals); });
                many.add(m, floor);
            }
        }
        std::vector<Row> rows;
        // Series with no rounds, the ones left out by --only, give no row.
        for (const Series* s : {&unknown, &burst, &oneByOne, &backToBack, &many}) {
            if (!s->rounds.empty())
                rows.push_back(s->summary());
        }
        if (wanted("growth")) {
            // The machine's speed swings by a fifth within seconds, which a
            // single pair of short windows cannot tell from a slower program:
            // the run whose last/first is the median counts, and memory takes
            // the worst run.
            const int runs = std::min(o.rounds, kGrowthRuns);
            std::vector<std::vector<Row>> growthRuns;
            std::string ratios = "last/first of the " + std::to_string(runs) + " runs:";
            for (int run = 1; run <= runs; ++run) {
                std::fprintf(stderr, "growth %d of %d\n", run, runs);
                growthRuns.push_back(bench.growth(scaled(200000)));
                ratios += " " + fixed(growthRuns.back()[1].ratio, 2);
            }
            // Runs are sorted by last/first and the middle one is chosen; with two runs that is
            // the higher.
            std::sort(growthRuns.begin(), growthRuns.end(),
                      [](const auto& a, const auto& b) { return a[1].ratio < b[1].ratio; });
            std::vector<Row> chosen = growthRuns[growthRuns.size() / 2];
            chosen[1].note += "; " + ratios;
            // The memory row is replaced by that of the run with the highest ratio of RSS growth
            // to text.
            chosen[2] = std::max_element(growthRuns.begin(), growthRuns.end(), [](const auto& a, const auto& b) {
                return a[2].ratio < b[2].ratio;
            })->at(2);
            // The last-window row takes the most datagrams lost in any run, and fails if any run
            // lost one.
            for (const auto& run : growthRuns) {
                chosen[1].lost = std::max(chosen[1].lost, run[1].lost);
                chosen[1].met = chosen[1].met && run[1].lost == 0;
            }
            for (Row& r : chosen)
                rows.push_back(std::move(r));
        }
        if (wanted("flood")) {
            // Unscaled below 4,000 datagrams (98 MB of text), so that a quick
            // run passes the memo's bound too.
            std::fprintf(stderr, "flood\n");
            rows.push_back(bench.flood(std::max<std::size_t>(scaled(20000), 4000)));
        }
        printTable(rows, o);
        // Rows without a target do not count; any missed target makes the exit status 3.
        const bool allMet
            = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.target.empty() || r.met; });
        return allMet ? 0 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_load: %s\n", e.what());
        return 1;
    }
}
