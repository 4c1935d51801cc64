// bench_hive: the program with large settings files. For the settings file
// that scripts/run writes and for three others (5,000 values in the database
// settings key; 5,000 sibling keys beside the program's own; a key path as deep
// as the registry allows beside them), it measures in
// this process the parse of the file and the registry reads of one known
// terminal's datagram, and with the real program, started afresh in a working
// directory of its own for each round: the start-up (from the start of the
// process until its first datagram is handled) and the time a known terminal's
// datagram takes, each sent when the previous reply has arrived.
//
//   bench_hive --velkaran PATH --workdir DIR --db-port N [--db-host H] [--db-user U]
//              [--rounds N] [--count N] [--pin CPU,...]
//   bench_hive --write-seeds DIR
//
// The database password comes from $VK_BENCH_DB_PASSWORD. --pin names the CPUs
// the program runs on. --write-seeds writes the three other files (with
// placeholder settings) for the fuzz corpus and exits.
// Exit status: 0 every target met, 3 a target missed, anything else a failure.

#include "BenchSupport.h"

#include "HiveFile.h"
#include "Registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::fixed;
using bench::median;
using bench::sysError;
using bench::UdpSocket;
namespace fs = std::filesystem;

// Size of both large cases: the count of extra values in the database settings key and of sibling
// keys. The file sizes in their comments follow from it.
constexpr int kLargeCount = 5000;
// How long one known datagram waits for its reply before it counts as lost. As milliseconds for
// poll this is 120,000, which fits poll's int.
constexpr auto kReplyWait = 120s;
// Measured from the fork. A program that has logged nothing by then, or that has exited, makes
// runProgram throw with its captured output.
constexpr auto kStartWait = 600s;

// In main's copy, port stays 0; runProgram gives each round a free port of its own. host carries
// "host:port" as one string.
struct Settings {
    std::uint16_t port = 0;
    std::string host, user, password;
};

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

std::string portSection(const Settings& s)
{
    return "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n\"Port\"=\"" + std::to_string(s.port) + "\"\n\n";
}

// `more` is appended verbatim after the four fixed values, so it must be whole "name"="value"
// lines, each ending in a newline. The blank line after it closes the section.
std::string databaseSection(const Settings& s, const std::string& more)
{
    return "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\n\"Database\"=\"rq48t\"\n\"HostName\"=\""
        + s.host + "\"\n\"User\"=\"" + s.user + "\"\n\"Password\"=\"" + s.password + "\"\n" + more + "\n";
}

// As scripts/run writes it.
std::string smallHive(const Settings& s)
{
    // The baseline: report divides every other row's start-up and per-datagram times by this
    // row's, so it has to stay first in kCases.
    return kHeader + portSection(s) + databaseSection(s, "");
}

// 5,000 values in the key that every known terminal's datagram reads (~75 KB).
std::string manyValuesHive(const Settings& s)
{
    // Lines "V1"="1" through "V5000"="5000" go into the same key that a known terminal's datagram
    // reads. Any cost that grows with that key then shows in the reads and per-datagram times.
    std::string values;
    for (int i = 1; i <= kLargeCount; ++i)
        values += "\"V" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    return kHeader + portSection(s) + databaseSection(s, values);
}

// 5,000 keys beside the program's own (~195 KB).
std::string manyKeysHive(const Settings& s)
{
    // The empty keys come before the program's own. Anything that walks the file's keys in order
    // passes all of them before it reaches Port and the database settings.
    std::string keys;
    for (int i = 1; i <= kLargeCount; ++i)
        keys += "[HKEY_LOCAL_MACHINE\\Software\\Key" + std::to_string(i) + "]\n\n";
    return kHeader + keys + portSection(s) + databaseSection(s, "");
}

// A key of 512 levels beside the program's own: Software\Deep\a\a... (~1 KB).
std::string deepKeyHive(const Settings& s)
{
    // "Software" and "Deep" are two levels, and the loop adds one "\a" for each level from 2 up to
    // kMaxKeyDepth - 1. The path therefore has kMaxKeyDepth levels; with a depth of 4 it would
    // read Software\Deep\a\a.
    std::string path = "Software\\Deep";
    for (std::size_t level = 2; level < kMaxKeyDepth; ++level)
        path += "\\a";
    return kHeader + "[HKEY_LOCAL_MACHINE\\" + path + "]\n\n" + portSection(s) + databaseSection(s, "");
}

struct Case {
    const char* name;
    std::function<std::string(const Settings&)> hive;
};

// The first entry is the baseline for every ratio, and an entry's index in this vector names its
// work directories.
const std::vector<Case> kCases = {
    {"small (as scripts/run writes it)", smallHive},
    {"5000 values in one key", manyValuesHive},
    {"5000 sibling keys", manyKeysHive},
    {"key path of 512 levels", deepKeyHive},
};

// After parse, rounds and count are at least 1. An empty pin leaves the program with the affinity
// it inherits.
struct Options {
    std::string velkaran;
    fs::path workdir;
    std::string dbHost = "127.0.0.1";
    int dbPort = 0;
    std::string dbUser = "velkaran";
    int rounds = 3;
    int count = 200;
    std::vector<int> pin;
};

// Exit status 2 marks bad usage, apart from 1 for a failure and 3 for a missed target.
[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "bench_hive: %s\nusage: bench_hive --velkaran PATH --workdir DIR --db-port N [--db-host H] "
                 "[--db-user U] [--rounds N] [--count N] [--pin CPU,...]\n       bench_hive --write-seeds DIR\n",
                 problem.c_str());
    std::exit(2);
}

// An empty, negative, partly numeric or out-of-range value, such as "-3" or "12x", exits through
// usage, so this never returns a bad value.
int number(std::string_view option, std::string_view text)
{
    if (const auto value = bench::nonNegativeNumber<int>(text))
        return *value;
    usage(std::string(option) + ": not a number: " + std::string(text));
}

// A file that cannot be read yields an empty string, so the start-up error then carries no output.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------- in process

struct InProcess {
    double parseMs = 0;    // ParseHive of the whole file
    double readMs = 0;     // the registry reads of one known terminal's datagram
};

// Times the parse of the whole file and the registry reads of one known terminal's datagram.
// VELKARAN_HKLM is pointed at hivePath before the reads and stays set afterwards.
InProcess measureInProcess(const fs::path& hivePath, const std::string& bytes)
{
    auto timeOf = [](const std::function<void()>& work) {
        std::vector<double> ms;
        const auto budget = Clock::now() + 2s;
        // At least 3 runs and at most 50. After the third, a new run starts only while the
        // 2-second budget lasts, so a slow case still ends with three samples.
        for (int i = 0; i < 50 && (i < 3 || Clock::now() < budget); ++i) {
            const auto start = Clock::now();
            work();
            ms.push_back(bench::secondsSince(start) * 1e3);
        }
        return median(ms);
    };
    InProcess r;
    r.parseMs = timeOf([&] { (void)ParseHive(bytes, hivePath.string()); });
    ::setenv("VELKARAN_HKLM", hivePath.c_str(), 1);
    // Each run builds a fresh TRegistry, so its construction is timed together with the key test,
    // the open and the four reads.
    r.readMs = timeOf([] {
        TRegistry registry(KEY_ALL_ACCESS);
        // A file without the database settings key ends the whole benchmark: main catches the
        // exception and exits with 1.
        if (!registry.KeyExists("Software\\rq48Config\\rq48MySqlConfig\\"))
            throw std::runtime_error("the settings key is missing");
        registry.OpenKey("Software\\rq48Config\\rq48MySqlConfig\\", false);
        for (const char* name : {"Database", "HostName", "User", "Password"})
            (void)registry.ReadString(name);
    });
    return r;
}

// ---------------------------------------------------------------- the program

class Program {
public:
    // start_ is taken before fork, so start-up includes fork, exec and the program's own
    // initialisation. parse makes velkaran absolute, and hive lies under the absolute work
    // directory, so both still resolve after the child's chdir.
    Program(const Options& o, const fs::path& dir, const fs::path& hive) : dir_(dir)
    {
        start_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0)
            throw sysError("fork");
        if (pid_ == 0) {
            if (!o.pin.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int cpu : o.pin)
                    CPU_SET(cpu, &set);
                ::sched_setaffinity(0, sizeof set, &set);
            }
            // The file is opened by its full path before chdir. If either step fails, the child
            // ends with status 127, which the parent sees as alive() turning false.
            const int out = ::open((dir / "velkaran.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child calls _exit rather than exit, so it neither runs the parent's atexit
            // handlers nor flushes its copied stdio buffers.
            if (::chdir(dir.c_str()) != 0 || out < 0)
                ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("VELKARAN_HKLM", hive.c_str(), 1);
            ::execl(o.velkaran.c_str(), o.velkaran.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Sends SIGTERM and blocks until the program has exited and been reaped, so the directory
    // removed after the scope holds no running program.
    ~Program()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Clock::time_point started() const { return start_; }

    // waitpid with WNOHANG returns 0 only while the child runs. Once it has exited, this call
    // reaps it, and alive() is false from then on.
    bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Something in analog_value.log: the first datagram is handled.
    bool logged() const
    {
        // A non-empty log counts as the first handled datagram. A failing stat, e.g. before the
        // file exists, counts as not yet.
        struct stat st {};
        return ::stat((dir_ / "analog_value.log").c_str(), &st) == 0 && st.st_size > 0;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    Clock::time_point start_;
};

// knownMs is the mean time per known datagram; any lost datagram adds its full reply wait.
struct ProgramRun {
    double startMs = 0;
    double knownMs = 0; // per datagram
    int lost = 0;
};

// Builds this round's directory, settings file and terminal list, then starts the program. It
// sends unknown datagrams until the log shows one, then count known datagrams, each after the
// previous reply or its timeout. Finally it removes the directory.
ProgramRun runProgram(const Options& o, const Case& c, int round, const Settings& base)
{
    // Named by the case's index in kCases and the round; e.g. the third case in round 1 uses
    // hive-2-1.
    const fs::path dir = o.workdir / ("hive-" + std::to_string(&c - kCases.data()) + "-" + std::to_string(round));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Settings s = base;
    // A port free at this moment goes into the settings file, so each round's program listens on a
    // port of its own.
    s.port = bench::freeUdpPort();
    const fs::path hive = dir / "HKEY_LOCAL_MACHINE.reg";
    bench::writeFileAtomically(hive, c.hive(s));
    fs::permissions(hive, fs::perms(0600));
    // With the small list, terminal 42 is known and kUnknownId is not.
    bench::writeFileAtomically(dir / "Velkaran.xml", bench::knownTerminalsXml(bench::kSmallList));

    ProgramRun r;
    UdpSocket socket;
    const std::uint32_t tag = 0x48000000u + static_cast<std::uint32_t>(round);
    {
        // The scope ends the program, through the destructor, before remove_all deletes its
        // directory.
        Program program(o, dir, hive);
        // An unknown terminal's datagram every millisecond until one is in the log.
        std::uint32_t seq = 0;
        // Sends one datagram each millisecond, since any sent before the program listens are lost.
        // The first one logged ends the wait.
        while (!program.logged()) {
            if (!program.alive() || Clock::now() - program.started() > kStartWait)
                throw std::runtime_error("the program did not start; its output:\n" + readFile(dir / "velkaran.out"));
            socket.sendTo(s.port, bench::telemetry(bench::kUnknownId, seq++, tag, bench::terminalNow()));
            std::this_thread::sleep_for(1ms);
        }
        // Counts from before the fork to the first check that sees the log non-empty, so it is
        // accurate to about the loop's 1 ms step.
        r.startMs = bench::secondsSince(program.started()) * 1e3;

        // Any datagram that arrives on the socket counts as the reply; its content is not checked.
        auto known = [&](std::uint32_t i) {
            socket.sendTo(s.port, bench::telemetry(bench::kKnownId, i, tag, bench::terminalNow()));
            return socket.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWait));
        };
        // Not timed, but a missing reply still counts as lost.
        if (!known(0)) // the first connection warms up the server side
            ++r.lost;
        const auto start = Clock::now();
        for (int i = 1; i <= o.count; ++i)
            if (!known(static_cast<std::uint32_t>(i)))
                ++r.lost;
        // Total time divided by count; e.g. 200 datagrams in 300 ms give 1.5 ms each. The max only
        // guards the division, since parse keeps count at 1 or more.
        r.knownMs = bench::secondsSince(start) * 1e3 / std::max(o.count, 1);
    }
    fs::remove_all(dir);
    return r;
}

// ---------------------------------------------------------------- table

struct Row {
    // bytes is the size of the file rendered with port 0. The rounds write it with real ports,
    // which makes it a few bytes longer.
    std::string name;
    std::size_t bytes = 0;
    InProcess inProcess;
    double startMs = 0, knownMs = 0;
    int lost = 0;
};

// Each large case is compared with the first row: start-up and per-datagram ratios must both be at
// most 2, with nothing lost. E.g. 900 ms against 400 ms is 2.25, a miss. The first row has no
// target. Returns 0 when all targets are met, 3 otherwise.
int report(const std::vector<Row>& rows, const Options& o)
{
    std::printf("\n%-34s %8s %9s %10s %11s %10s %9s %5s  %s\n", "settings file", "bytes", "parse ms", "reads ms",
                "start-up ms", "ms/known", "known/s", "lost", "target (<= 2 x small)");
    std::printf("%s\n", std::string(125, '-').c_str());
    const Row& small = rows.front();
    bool met = true;
    for (const Row& r : rows) {
        std::string target;
        if (&r != &small) {
            const double startRatio = r.startMs / small.startMs, knownRatio = r.knownMs / small.knownMs;
            const bool ok = startRatio <= 2 && knownRatio <= 2 && r.lost == 0;
            met = met && ok;
            target = "start-up " + fixed(startRatio, 2) + " x, per datagram " + fixed(knownRatio, 2) + " x: "
                + (ok ? "yes" : "NO");
        }
        std::printf("%-34s %8zu %9s %10s %11s %10s %9s %5d  %s\n", r.name.c_str(), r.bytes,
                    fixed(r.inProcess.parseMs, 3).c_str(), fixed(r.inProcess.readMs, 3).c_str(),
                    fixed(r.startMs, 0).c_str(), fixed(r.knownMs, 3).c_str(),
                    fixed(r.knownMs > 0 ? 1e3 / r.knownMs : 0, 0).c_str(), r.lost, target.c_str());
    }
    std::printf("\nparse: one parse of the whole file; reads: the registry reads of one known terminal's\n"
                "datagram (key test, open, four values), both in this process. Start-up: from the start\n"
                "of the program until its first datagram is in its log. Per known datagram: %d datagrams\n"
                "from terminal 42, each sent when the previous reply has arrived. Medians of %d rounds,\n"
                "each with the program started afresh.\n",
                o.count, o.rounds);
    return met ? 0 : 3;
}

// Every option takes a value, so a flag in last place is an error. velkaran and workdir are made
// absolute because the child changes into its own directory before exec.
Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            usage("missing value for " + std::string(arg));
        const std::string value = argv[++i];
        if (arg == "--velkaran") o.velkaran = fs::absolute(value).string();
        else if (arg == "--workdir") o.workdir = fs::absolute(value);
        else if (arg == "--db-host") o.dbHost = value;
        else if (arg == "--db-port") o.dbPort = number(arg, value);
        else if (arg == "--db-user") o.dbUser = value;
        else if (arg == "--rounds") o.rounds = std::max(1, number(arg, value));
        else if (arg == "--count") o.count = std::max(1, number(arg, value));
        else if (arg == "--pin") {
            // A comma-separated list of CPU numbers; an empty item, as in "1,,2", ends in usage.
            std::stringstream in(value);
            for (std::string cpu; std::getline(in, cpu, ',');)
                o.pin.push_back(number(arg, cpu));
        } else
            usage("unknown option " + std::string(arg));
    }
    if (o.velkaran.empty() || o.workdir.empty() || o.dbPort == 0)
        usage("--velkaran, --workdir and --db-port are required");
    return o;
}

} // namespace

// A function try block: any exception from the measurement ends with its message and status 1.
// Usage errors have already exited with 2.
int main(int argc, char** argv)
try {
    if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
        // Fixed placeholder values, so the seed files never carry the password from the
        // environment.
        const Settings placeholder{5000, "127.0.0.1:3306", "velkaran", "secret"};
        bench::writeFileAtomically(fs::path(argv[2]) / "large-values-in-one-key.reg", manyValuesHive(placeholder));
        bench::writeFileAtomically(fs::path(argv[2]) / "large-sibling-keys.reg", manyKeysHive(placeholder));
        bench::writeFileAtomically(fs::path(argv[2]) / "deep-key-path-512-levels.reg", deepKeyHive(placeholder));
        return 0;
    }
    const Options o = parse(argc, argv);
    const char* password = std::getenv("VK_BENCH_DB_PASSWORD");
    // No password in the environment means an empty one. HostName gets "host:port" as a single
    // value.
    const Settings settings{0, o.dbHost + ":" + std::to_string(o.dbPort), o.dbUser, password ? password : ""};

    std::vector<Row> rows;
    for (const Case& c : kCases) {
        Row row;
        row.name = c.name;
        // Rendered once for the size and the in-process figures; runProgram renders it again each
        // round with that round's port.
        const std::string bytes = c.hive(settings);
        row.bytes = bytes.size();
        // The probe is written straight into the work directory, which must already exist: nothing
        // creates it before the first case's probe.
        const fs::path probe = o.workdir / "hive-probe.reg";
        bench::writeFileAtomically(probe, bytes);
        row.inProcess = measureInProcess(probe, bytes);
        fs::remove(probe);
        std::vector<double> start, known;
        for (int round = 0; round < o.rounds; ++round) {
            const ProgramRun run = runProgram(o, c, round, settings);
            start.push_back(run.startMs);
            known.push_back(run.knownMs);
            row.lost += run.lost;
            std::fprintf(stderr, "  %s, round %d: start-up %.0f ms, %.3f ms a known datagram\n", c.name, round + 1,
                         run.startMs, run.knownMs);
        }
        row.startMs = median(start);
        row.knownMs = median(known);
        rows.push_back(row);
    }
    return report(rows, o);
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hive: %s\n", e.what());
    return 1;
}
