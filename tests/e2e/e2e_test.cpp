// The real program, offscreen, in a temporary working directory with its own
// hive, against real UDP on loopback and the test MariaDB that scripts/test starts.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <tuple>

#include <sys/stat.h>

using namespace e2e;

namespace {

/// The pattern of a timestamped line as it stands in the file, line end removed:
/// the C locale's %x %X, the peer, the marker, the dump and one more space.
std::string timestampedLine(std::uint16_t peerPort, const char* marker, const Bytes& bytes)
{
    return R"(^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 127\.0\.0\.1:)" + std::to_string(peerPort)
        + " " + marker + hexDump(bytes) + " $"; // the dump holds no regex characters
}

class Velkaran : public ProgramTest {
protected:
    /// Starts the program and returns once it handles datagrams.
    void start(const std::optional<DbEnv>& db = std::nullopt)
    {
        // Windows line ends and no blank line after the last value; a
        // database that does not answer when there is none.
        const DbSettings settings = db ? DbSettings::of(*db) : DbSettings{"rq48t", "127.0.0.1:1", "velkaran", "unused"};
        std::string hive = hiveText(std::to_string(port_), settings, "\r\n");
        hive.resize(hive.size() - 2);
        writeHiveFile(hive);
        ASSERT_NO_FATAL_FAILURE(launchUntilServing());
        settle(); // the probes still queued
    }

    /// Waits until every datagram sent so far has been handled, then returns the
    /// log lines written since the last call (CR LF removed).
    std::vector<std::string> settle(std::chrono::seconds limit = 60s)
    {
        auto [lines, markerLine, seen] = settleLog(limit);
        for (const auto& line : lines)
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray line break: " << line;
        if (seen) {
            EXPECT_NE(lines.back().find(markerLine), std::string::npos) << "lines after the marker: " << lines.back();
            lines.pop_back();
        }
        return lines;
    }
};

TEST_F(Velkaran, UnknownAndShortDatagramsLeaveOnlyTheirReceiveLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Bytes twenty(20), long300(300);
    for (std::size_t i = 0; i < long300.size(); ++i)
        long300[i] = static_cast<std::uint8_t>(i);
    twenty[1] = 7;
    const std::vector<Bytes> datagrams = {
        {0x00, 0x07, 0x00, 0x00, 0x01, 0xF4, 0xFF, 0xFF, 0xFF, 0x9C, 0x11, 0xE1, 0xA3, 0x00}, // ID 7: not listed
        twenty,
        long300,
        {0x2A},                                         // one byte
        {0x00, 0x2A, 0, 0, 0, 1, 0, 0, 0, 2, 0x11, 0xE1, 0xA3}, // ID 42 but 13 bytes: no fields to read
    };
    UdpPeer terminal;
    for (const auto& d : datagrams)
        terminal.send(port_, d);

    const auto lines = settle();
    ASSERT_EQ(lines.size(), datagrams.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(timestampedLine(terminal.port(), "R:", datagrams[i]))))
            << lines[i];
    EXPECT_FALSE(terminal.receive(0ms)) << "a reply to a terminal that is not served";
}

TEST_F(Velkaran, BurstOfFiveThousandDatagramsIsLoggedWhole)
{
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int kCount = 5000;
    UdpPeer terminal;
    for (int i = 0; i < kCount; ++i)
        terminal.send(port_, telemetry(7, i, 0, 0));

    const auto lines = settle(300s);
    ASSERT_EQ(lines.size(), std::size_t(kCount)) << "datagrams lost in the burst";
    for (int i = 0; i < kCount; ++i) {
        const std::string dump = "R:" + hexDump(telemetry(7, i, 0, 0)) + " ";
        ASSERT_TRUE(lines[i].ends_with(dump)) << "line " << i << ": " << lines[i];
    }
}

TEST_F(Velkaran, MissingKnownIdFileLeavesOnlyTheReceiveLine)
{
    fs::remove(path("Velkaran.xml"));
    ASSERT_NO_FATAL_FAILURE(start());
    UdpPeer terminal;
    const Bytes d = telemetry(42, 1, 2, terminalNow());
    terminal.send(port_, d);

    const auto lines = settle();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(timestampedLine(terminal.port(), "R:", d)))) << lines[0];
    EXPECT_FALSE(terminal.receive(0ms));
}

// Offscreen nobody can see or close a box: each one is a line on standard
// error and the program goes on as if OK had been pressed.
std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

const std::string kPortBox = "velkaran: Необходимо ввести TCP port!\n";
const std::string kSettingsBox = "velkaran: Необходимо ввести данные конфигурации MySQL.\n";

struct StartHive {
    const char* name;
    bool settings;             // the port and the database settings, or no key at all
    std::uintmax_t sparseSize; // 0: as written; else extended with a hole to this size
};

void PrintTo(const StartHive& h, std::ostream* out) { *out << h.name; }

class OffscreenBoxes : public Velkaran, public ::testing::WithParamInterface<StartHive> {};

TEST_P(OffscreenBoxes, WithoutThePortKeyGoToStandardError)
{
    writeHiveFile(GetParam().settings ? hiveText(std::to_string(port_), DbSettings{"rq48t", "127.0.0.1:1", "u", "p"})
                                      : "Windows Registry Editor Version 5.00\n\n");
    if (GetParam().sparseSize)
        fs::resize_file(hivePath(), GetParam().sparseSize);
    struct stat was {};
    ASSERT_EQ(::stat(hivePath().c_str(), &was), 0);
    launch();
    // The dialog's box comes only once the window's box has returned.
    const auto output = [&] { return readFile(path("velkaran.out")); };
    EXPECT_TRUE(waitFor([&] { return output().find(kSettingsBox) != std::string::npos || !program_->running(); }, 60s))
        << output();
    const std::string text = output();
    EXPECT_EQ(count(text, kPortBox), 1u) << text;
    EXPECT_EQ(count(text, kSettingsBox), 1u) << text;
    EXPECT_LT(text.find(kPortBox), text.find(kSettingsBox));
    EXPECT_TRUE(program_->running()) << "velkaran ended";
    struct stat is {};
    ASSERT_EQ(::stat(hivePath().c_str(), &is), 0);
    EXPECT_EQ(std::tie(is.st_ino, is.st_size, is.st_mtim.tv_sec, is.st_mtim.tv_nsec),
              std::tie(was.st_ino, was.st_size, was.st_mtim.tv_sec, was.st_mtim.tv_nsec))
        << "the settings file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Hives, OffscreenBoxes,
    ::testing::Values(StartHive{"NoKeys", false, 0},
                      // Refused unread, as a file that cannot be read: its settings stay unseen.
                      StartHive{"Over64MiB", true, (std::uintmax_t(64) << 20) + 1},
                      StartHive{"Sparse2GiB", true, std::uintmax_t(2) << 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Velkaran, OffscreenSettingsBoxKeepsEveryKnownTerminalAnswered)
{
    writeHiveFile(hiveText(std::to_string(port_), std::nullopt)); // the port, no database settings
    ASSERT_NO_FATAL_FAILURE(launchUntilServing());
    settle();

    constexpr int kCount = 20;
    UdpPeer terminal;
    std::vector<Bytes> sent;
    for (int i = 0; i < kCount; ++i) {
        sent.push_back(telemetry(42, i, -i, terminalNow()));
        terminal.send(port_, sent.back());
    }
    const auto lines = settle();
    ASSERT_EQ(lines.size(), std::size_t(4 * kCount)) << "datagrams not handled after the box";
    int replies = 0;
    while (const auto reply = terminal.receive(replies < kCount ? 5000ms : 0ms)) {
        EXPECT_EQ(reply->bytes, (Bytes{0x00, 0x2A, 0x00, 0x01}));
        ++replies;
    }
    EXPECT_EQ(replies, kCount);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_TRUE(lines[4 * i].ends_with(" R:" + hexDump(sent[i]) + " ")) << lines[4 * i];
        EXPECT_TRUE(lines[4 * i + 1].starts_with("id=42 AI1=" + std::to_string(i) + " ")) << lines[4 * i + 1];
        EXPECT_NE(lines[4 * i + 3].find(" S:00 2A 00 01 "), std::string::npos) << lines[4 * i + 3];
    }
    // One at start-up (the dialog), one for each datagram.
    EXPECT_EQ(count(readFile(path("velkaran.out")), kSettingsBox), std::size_t(kCount + 1));
}

// Known terminals: each one's datagram becomes a row, so these need the test database.
class VelkaranWithDb : public WithTestDb<Velkaran> {
protected:
    std::vector<std::vector<std::string>> rows()
    {
        return admin_->query("SELECT id, AI0, AI1, `Time` FROM rq48t.rq48tdbnew");
    }
};

TEST_F(VelkaranWithDb, KnownTerminalIsLoggedStoredAndAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(start(db_));
    UdpPeer terminal;
    const std::int32_t clock = terminalNow();
    const Bytes d = telemetry(42, 500, -100, clock);
    terminal.send(port_, d);

    const auto reply = terminal.receive(30s);
    ASSERT_TRUE(reply) << "no reply";
    const Bytes ack = {0x00, 0x2A, 0x00, 0x01};
    EXPECT_EQ(reply->bytes, ack);
    EXPECT_NE(reply->fromPort, port_) << "the reply must leave from a port of its own";

    const auto lines = settle();
    ASSERT_EQ(lines.size(), 4u);
    char tp[32];
    const std::time_t unix = std::time_t(clock) + 1000000000;
    std::tm utc{};
    ::gmtime_r(&unix, &utc);
    std::strftime(tp, sizeof tp, "Tp=%d.%m.%Y %H:%M:%S", &utc);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(timestampedLine(terminal.port(), "R:", d)))) << lines[0];
    EXPECT_EQ(lines[1], "id=42 AI1=500 AI2=-100 time=" + std::to_string(clock) + " ");
    EXPECT_EQ(lines[2], tp);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(timestampedLine(terminal.port(), "S:", ack)))) << lines[3];

    EXPECT_FALSE(terminal.receive(0ms)) << "more than one reply";
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"42", "500", "-100", std::to_string(clock)}}));
}

class ClockOff : public VelkaranWithDb, public ::testing::WithParamInterface<int> {};

TEST_P(ClockOff, TerminalGetsTheHostTime)
{
    ASSERT_NO_FATAL_FAILURE(start(db_));
    UdpPeer terminal;
    terminal.send(port_, telemetry(305, 1, 2, terminalNow() + GetParam()));

    const auto reply = terminal.receive(30s);
    ASSERT_TRUE(reply) << "no reply";
    const std::int32_t now = terminalNow();
    ASSERT_EQ(reply->bytes.size(), 8u);
    EXPECT_EQ(Bytes(reply->bytes.begin(), reply->bytes.begin() + 4), (Bytes{0x01, 0x31, 0x00, 0x03}));
    const auto sent = static_cast<std::int32_t>(std::uint32_t(reply->bytes[4]) << 24 | reply->bytes[5] << 16
                                                | reply->bytes[6] << 8 | reply->bytes[7]);
    EXPECT_LE(std::abs(sent - now), 2) << "server time " << sent << ", host " << now;

    const auto lines = settle();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(timestampedLine(terminal.port(), "S:", reply->bytes))))
        << lines[3];
    EXPECT_EQ(rows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TenMinutes, ClockOff, ::testing::Values(-600, 600));

TEST_F(VelkaranWithDb, IdAddedToTheListIsServedFromTheNextDatagram)
{
    ASSERT_NO_FATAL_FAILURE(start(db_));
    UdpPeer terminal;
    terminal.send(port_, telemetry(4242, 1, 2, terminalNow()));
    EXPECT_EQ(settle().size(), 1u);
    EXPECT_FALSE(terminal.receive(0ms));

    writeKnownIds({17, 42, 305, 4242});
    terminal.send(port_, telemetry(4242, 3, 4, terminalNow()));
    const auto reply = terminal.receive(30s);
    ASSERT_TRUE(reply) << "no reply once the ID is listed";
    EXPECT_EQ(reply->bytes, (Bytes{0x10, 0x92, 0x00, 0x01}));
    EXPECT_EQ(settle().size(), 4u);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "4242");
}

TEST_F(VelkaranWithDb, TerminalSimulatorGetsItsAcknowledgement)
{
    ASSERT_NO_FATAL_FAILURE(start(db_));
    const std::string command = std::string(VK_TERMINAL_SIM) + " --port " + std::to_string(port_)
        + " --id 17 --ai1 500 --ai2 -100 --timeout-ms 30000 2>&1";
    FILE* sim = ::popen(command.c_str(), "r");
    ASSERT_NE(sim, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, sim))
        output += buffer;
    const int status = ::pclose(sim);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("\nACK id=17\n"), std::string::npos) << output;
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(stored[0].begin(), stored[0].begin() + 3),
              (std::vector<std::string>{"17", "500", "-100"}));
}

} // namespace
