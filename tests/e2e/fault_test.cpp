// The real program under faults: the database server going away, not
// answering or trickling its answers, locks held by another client, a broken
// terminal list, a log that cannot be opened, a corrupt hive, kills during a
// save and a port that is taken. Throughout, a reply goes out only for a
// stored row: every datagram is sent from a socket of its own, so each reply
// is matched to its datagram, and each answered datagram must have its row.

#include "fault_support.h"
#include "virtual_display.h"
#include "../support/silent_listener.h"
#include "../support/trickle_proxy.h"

#include "Exceptions.h"
#include "HiveFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string_view>

using namespace e2e;

namespace {

void figures(const std::string& fault, std::size_t sent, std::size_t replies, std::size_t rows)
{
    std::printf("[ figures  ] %s: %zu datagrams sent, %zu replies, %zu rows\n", fault.c_str(), sent, replies, rows);
}

/// Datagrams from known terminals, each from a socket of its own; readings
/// are unique, every fourth clock is ten minutes slow (a time-setting reply).
class Terminals {
public:
    struct Sent {
        std::uint16_t id;
        std::int32_t ai1, ai2, clock;
        Bytes bytes;
        bool clockOff;
        std::unique_ptr<UdpPeer> peer; // until its replies are collected
        int replies = 0;
        bool badReply = false;
    };

    /// Sends one datagram of `length` bytes (its fields, then filler) to `port`; its index.
    std::size_t send(std::uint16_t port, std::size_t length = 14)
    {
        const std::lock_guard lock(mutex_);
        const auto n = static_cast<std::int32_t>(sent_.size()) + 1;
        Sent s{static_cast<std::uint16_t>(kKnownIds[n % kKnownIds.size()]), n, -n, terminalNow(), {}, n % 4 == 0, {}};
        if (s.clockOff)
            s.clock -= 600;
        s.bytes = telemetry(s.id, s.ai1, s.ai2, s.clock);
        for (std::size_t i = s.bytes.size(); i < length; ++i)
            s.bytes.push_back(static_cast<std::uint8_t>(i * 7 + n));
        s.peer = std::make_unique<UdpPeer>();
        s.peer->send(port, s.bytes);
        sent_.push_back(std::move(s));
        return sent_.size() - 1;
    }

    std::vector<std::size_t> sendBatch(std::uint16_t port, int count)
    {
        std::vector<std::size_t> batch;
        for (int i = 0; i < count; ++i)
            batch.push_back(send(port));
        return batch;
    }

    /// Takes every reply that has arrived and closes the sockets: call it once
    /// the program has handled all datagrams sent so far.
    void collect()
    {
        const std::lock_guard lock(mutex_);
        for (auto& s : sent_) {
            if (!s.peer)
                continue;
            while (const auto reply = s.peer->receive(0ms)) {
                ++s.replies;
                s.badReply = s.badReply || !validReply(s, reply->bytes);
            }
            s.peer.reset();
        }
    }

    /// Waits for the reply to one datagram (for when the log cannot tell that it was handled).
    bool awaitReply(std::size_t index, std::chrono::milliseconds limit)
    {
        Sent& s = sent_.at(index);
        const auto reply = s.peer->receive(limit);
        if (!reply)
            return false;
        ++s.replies;
        s.badReply = s.badReply || !validReply(s, reply->bytes);
        return true;
    }

    const Sent& operator[](std::size_t index) const { return sent_.at(index); }
    std::size_t size() const { return sent_.size(); }

    std::size_t replies(const std::vector<std::size_t>& indices) const
    {
        std::size_t n = 0;
        for (auto i : indices)
            n += sent_.at(i).replies;
        return n;
    }

private:
    static bool validReply(const Sent& s, const Bytes& reply)
    {
        const Bytes head = {static_cast<std::uint8_t>(s.id >> 8), static_cast<std::uint8_t>(s.id), 0x00,
                            static_cast<std::uint8_t>(s.clockOff ? 0x03 : 0x01)};
        return reply.size() == (s.clockOff ? 8u : 4u) && std::equal(head.begin(), head.end(), reply.begin());
    }

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

/// The first decoded-values line of a datagram sent, as the log holds it without CR LF.
std::string decodedValuesLine(const Terminals::Sent& s)
{
    return "id=" + std::to_string(s.id) + " AI1=" + std::to_string(s.ai1) + " AI2=" + std::to_string(s.ai2)
        + " time=" + std::to_string(s.clock) + " ";
}

/// Sends datagrams from known terminals until destroyed, while the test changes the world.
class Stream {
public:
    Stream(Terminals& terminals, std::uint16_t port)
        : thread_([this, &terminals, port] {
              while (!stop_.load()) {
                  indices_.push_back(terminals.send(port));
                  std::this_thread::sleep_for(5ms);
              }
          })
    {
    }
    ~Stream() { finish(); }

    /// Stops sending; the indices of what was sent.
    const std::vector<std::size_t>& finish()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return indices_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::size_t> indices_;
    std::thread thread_;
};

/// The program in a temporary working directory with its own hive.
class Program : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // A socket per datagram: streams during a slow server start need many.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    void writeHive(const std::optional<DbSettings>& db) { writeHiveFile(hiveText(std::to_string(port_), db)); }

    /// Starts the program and returns once it handles datagrams.
    void start(const std::optional<DbSettings>& db)
    {
        writeHive(db);
        ASSERT_NO_FATAL_FAILURE(launchUntilServing());
        settle();
    }

    /// Waits until every datagram sent so far has been handled; the log lines
    /// written since the last call (CR LF removed, the marker's line dropped).
    std::vector<std::string> settle()
    {
        auto [lines, markerLine, seen] = settleLog(120s);
        if (seen && !lines.empty() && lines.back().find(markerLine) != std::string::npos)
            lines.pop_back();
        return lines;
    }

    /// The log lines of `batch` (sent in a row with nothing else between): the
    /// receive line and the decoded values for each, the "S:" line when it was answered.
    void expectLogged(const std::vector<std::string>& lines, const Terminals& terminals,
                      const std::vector<std::size_t>& batch, bool answered)
    {
        const std::size_t per = answered ? 4 : 3;
        ASSERT_EQ(lines.size(), batch.size() * per) << "lines: " << (lines.empty() ? "" : lines.front());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& s = terminals[batch[i]];
            const auto* l = &lines[i * per];
            EXPECT_TRUE(l[0].ends_with(" R:" + hexDump(s.bytes) + " ")) << l[0];
            EXPECT_EQ(l[1], decodedValuesLine(s));
            EXPECT_TRUE(l[2].starts_with("Tp=")) << l[2];
            if (answered) {
                const Bytes id = {static_cast<std::uint8_t>(s.id >> 8), static_cast<std::uint8_t>(s.id)};
                EXPECT_NE(l[3].find(" S:" + hexDump(id)), std::string::npos) << l[3];
            }
        }
    }
};

/// The rows of the table, by the first reading (unique per datagram).
std::map<std::int32_t, std::vector<std::string>> rowsByReading(AdminDb& admin)
{
    std::map<std::int32_t, std::vector<std::string>> rows;
    for (auto& row : admin.query("SELECT id, AI0, AI1, `Time` FROM rq48t.rq48tdbnew")) {
        const auto reading = std::stoi(row[1]);
        EXPECT_FALSE(rows.contains(reading)) << "two rows for reading " << reading;
        rows[reading] = row;
    }
    return rows;
}

/// Every answered datagram has its row, no row stands for a datagram not
/// sent, and each datagram got at most one, well-formed reply. Returns the
/// number of rows.
std::size_t expectEveryReplyStored(AdminDb& admin, const Terminals& terminals)
{
    const auto rows = rowsByReading(admin);
    std::size_t replies = 0;
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        const auto& s = terminals[i];
        EXPECT_LE(s.replies, 1) << "datagram " << s.ai1 << " answered twice";
        EXPECT_FALSE(s.badReply) << "datagram " << s.ai1 << " got a wrong reply";
        replies += s.replies;
        const auto row = rows.find(s.ai1);
        if (s.replies > 0) {
            EXPECT_NE(row, rows.end()) << "datagram " << s.ai1 << " was answered but has no row";
        }
        if (row != rows.end()) {
            EXPECT_EQ(row->second, (std::vector<std::string>{std::to_string(s.id), std::to_string(s.ai1),
                                                             std::to_string(s.ai2), std::to_string(s.clock)}));
        }
    }
    for (const auto& [reading, row] : rows)
        EXPECT_TRUE(reading >= 1 && reading <= static_cast<std::int32_t>(terminals.size()))
            << "a row for no datagram sent: " << reading;
    EXPECT_GE(rows.size(), replies);
    return rows.size();
}

std::size_t stored(AdminDb& admin, const Terminals& terminals, const std::vector<std::size_t>& batch)
{
    const auto rows = rowsByReading(admin);
    std::size_t n = 0;
    for (auto i : batch)
        n += rows.contains(terminals[i].ai1);
    return n;
}

/// The box on screen: a dialog window captioned with the program's name (its
/// exact form is the window tests' matter). The main window is not shown while
/// a box of its creation waits.
std::optional<VirtualDisplay::Window> velkaranBox(VirtualDisplay& display)
{
    for (auto& w : display.visibleWindows()) {
        std::string title = w.title;
        std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return std::tolower(c); });
        if (title == "velkaran" && w.types.contains("_NET_WM_WINDOW_TYPE_DIALOG"))
            return w;
    }
    return std::nullopt;
}

/// The standard error box, told from the plain message box by its stop icon,
/// a red disc (a plain box holds no red at all). Its text is checked in the
/// window tests, where the box can be read.
void expectErrorBox(VirtualDisplay& display)
{
    std::optional<VirtualDisplay::Window> box;
    // Mapped comes before painted: look again until the icon shows.
    waitFor([&] { return (box = velkaranBox(display)) && box->redPixels >= 50; }, 30s);
    ASSERT_TRUE(box) << "no box captioned with the program's name";
    EXPECT_GE(box->redPixels, 50u) << "a box without the stop icon";
}

class WithSharedDb : public WithTestDb<Program> {
protected:
    Terminals terminals_;
};

// ---- The database server stopped while terminals report, then started again

class DatabaseOutage : public Program {};

TEST_F(DatabaseOutage, NoReplyWithoutRowLogKeptRowsAgainOnceBack)
{
    std::unique_ptr<PrivateMariaDb> db;
    ASSERT_NO_THROW(db = std::make_unique<PrivateMariaDb>());
    auto admin = std::make_unique<AdminDb>(db->socket());
    ASSERT_NO_FATAL_FAILURE(start(DbSettings::of(db->env())));
    Terminals terminals;

    const auto before = terminals.sendBatch(port_, 30);
    expectLogged(settle(), terminals, before, true);
    terminals.collect();
    EXPECT_EQ(terminals.replies(before), before.size());

    std::vector<std::size_t> stopping;
    {
        Stream stream(terminals, port_);
        admin.reset();
        db->stop();
        stopping = stream.finish();
    }
    settle();
    terminals.collect();

    const auto down = terminals.sendBatch(port_, 30);
    expectLogged(settle(), terminals, down, false);
    terminals.collect();
    EXPECT_EQ(terminals.replies(down), 0u) << "a reply while the database server is down";
    EXPECT_TRUE(program_->running());

    std::vector<std::size_t> starting;
    {
        Stream stream(terminals, port_);
        db->start();
        starting = stream.finish();
    }
    settle();
    terminals.collect();
    admin = std::make_unique<AdminDb>(db->socket());

    const auto back = terminals.sendBatch(port_, 30);
    expectLogged(settle(), terminals, back, true);
    terminals.collect();
    EXPECT_EQ(terminals.replies(back), back.size()) << "no replies once the server is back";
    EXPECT_EQ(stored(*admin, terminals, back), back.size());
    EXPECT_EQ(stored(*admin, terminals, down), 0u);
    EXPECT_TRUE(program_->running());

    const std::size_t rows = expectEveryReplyStored(*admin, terminals);
    figures("database up", before.size(), terminals.replies(before), stored(*admin, terminals, before));
    figures("database stopping", stopping.size(), terminals.replies(stopping), stored(*admin, terminals, stopping));
    figures("database down", down.size(), terminals.replies(down), stored(*admin, terminals, down));
    figures("database starting", starting.size(), terminals.replies(starting), stored(*admin, terminals, starting));
    figures("database back", back.size(), terminals.replies(back), stored(*admin, terminals, back));
    std::size_t replies = 0;
    for (std::size_t i = 0; i < terminals.size(); ++i)
        replies += terminals[i].replies;
    figures("database outage, all", terminals.size(), replies, rows);
}

// ---- A database host that does not answer or trickles its answer, and locks held by another client

class DatabaseHang : public WithSharedDb {
protected:
    static constexpr std::uint16_t kUnlistedId = 999;

    struct Hang {
        std::size_t known;    // the datagram whose insert hung
        double seconds;       // from its sending until the next datagram was logged
        std::size_t queued, handled;
    };

    /// Sends a known terminal's datagram, then `queued` datagrams of an
    /// unlisted terminal while its insert hangs, and waits until all are
    /// handled: the known one is logged with its values and not answered,
    /// every queued one is logged once, in order.
    Hang sendBehindAHang(int queued)
    {
        Hang hang{terminals_.send(port_), 0, std::size_t(queued), 0};
        const auto sent = std::chrono::steady_clock::now();
        std::vector<std::string> expected;
        for (int i = 1; i <= queued; ++i) {
            const Bytes bytes = telemetry(kUnlistedId, i, 0, 0);
            probe_.send(port_, bytes);
            expected.push_back(" R:" + hexDump(bytes) + " ");
            std::this_thread::sleep_for(5ms);
        }
        const std::string first = "127.0.0.1:" + std::to_string(probe_.port()) + expected.front();
        EXPECT_TRUE(waitFor([&] { return log().find(first, offset_) != std::string::npos; }, 120s))
            << "the queue was not handled after the hang";
        hang.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();

        const auto lines = settle();
        EXPECT_GE(lines.size(), 3u);
        expectLogged(std::vector<std::string>(lines.begin(), lines.begin() + std::min<std::size_t>(3, lines.size())),
                     terminals_, {hang.known}, false);
        for (std::size_t i = 3, next = 0; i < lines.size(); ++i)
            if (next < expected.size() && lines[i].ends_with(expected[next]))
                ++next, ++hang.handled;
        EXPECT_EQ(lines.size(), 3 + expected.size()) << "lines other than the datagrams'";
        EXPECT_EQ(hang.handled, hang.queued) << "queued datagrams lost or out of order";
        terminals_.collect();
        EXPECT_EQ(terminals_.replies({hang.known}), 0u) << "a reply although the insert failed";
        EXPECT_TRUE(program_->running());
        return hang;
    }

    /// The next known datagram is stored and answered.
    void expectServedAgain()
    {
        const auto next = terminals_.sendBatch(port_, 1);
        expectLogged(settle(), terminals_, next, true);
        terminals_.collect();
        EXPECT_EQ(terminals_.replies(next), 1u);
        EXPECT_EQ(stored(*admin_, terminals_, next), 1u);
    }

    static void figures(const char* fault, const Hang& hang)
    {
        std::printf("[ figures  ] %s: the known datagram held the queue %.1f s; %zu datagrams queued behind it, "
                    "%zu handled\n",
                    fault, hang.seconds, hang.queued, hang.handled);
    }
};

TEST_F(DatabaseHang, SilentHostTimesOutAndTheQueueBehindIsHandled)
{
    SilentListener silent(AF_INET, 600s);
    ASSERT_NO_FATAL_FAILURE(
        start(DbSettings{"rq48t", "127.0.0.1:" + std::to_string(silent.port()), db_->user, db_->password}));
    const Hang hang = sendBehindAHang(500);
    EXPECT_EQ(silent.takeConnections(), 1) << "the insert did not try the configured host";

    writeHive(DbSettings::of(*db_));
    expectServedAgain();
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), 1u);
    figures("silent database host", hang);
}

// The program's own bounds: 10 s for the whole connect, 30 s for the whole
// statement. Each byte comes well within them, as over a slow link that is alive.
struct SlowPhase {
    const char* name;
    const char* trigger; // what the program sends before the server's bytes trickle; empty: from the start
    std::chrono::milliseconds pause;
    double bound;        // seconds
    bool stored;         // the server completed the INSERT; only its answer was late
};

void PrintTo(const SlowPhase& p, std::ostream* out) { *out << p.name; }

class TrickledAnswer : public DatabaseHang, public ::testing::WithParamInterface<SlowPhase> {};

TEST_P(TrickledAnswer, TheDatagramFailsWithinTheBoundOfItsPhase)
{
    TrickleProxy proxy(static_cast<std::uint16_t>(std::stoi(db_->port)), GetParam().trigger, GetParam().pause);
    ASSERT_NO_FATAL_FAILURE(start(DbSettings{"rq48t", "127.0.0.1:" + std::to_string(proxy.port()), db_->user,
                                             db_->password}));
    const Hang hang = sendBehindAHang(500);
    EXPECT_LT(hang.seconds, GetParam().bound + 5) << "the phase outlasted its bound";
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(stored(*admin_, terminals_, {hang.known}), GetParam().stored ? 1u : 0u);

    writeHive(DbSettings::of(*db_));
    expectServedAgain();
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), GetParam().stored ? 2u : 1u);
    figures((std::string("trickled ") + GetParam().name).c_str(), hang);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TrickledAnswer,
    ::testing::Values(SlowPhase{"Greeting", "", 1s, 10, false}, // a greeting of about 100 bytes: 100 s
                      SlowPhase{"InsertAnswer", "INSERT INTO", 5s, 30, true}), // an OK packet of 11 bytes: 55 s
    [](const auto& info) { return std::string(info.param.name); });

// Another client's lock on the table or on the rows where a new row goes.
struct HeldLock {
    const char* name;
    std::vector<std::string> take;
    const char* release;
};

void PrintTo(const HeldLock& l, std::ostream* out) { *out << l.name; }

class LockHeld : public DatabaseHang, public ::testing::WithParamInterface<HeldLock> {
protected:
    void SetUp() override
    {
        DatabaseHang::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(DbSettings::of(*db_)));
        expectServedAgain();
        locker_ = std::make_unique<AdminDb>(db_->socket);
        for (const auto& sql : GetParam().take)
            locker_->query(sql);
    }

    void release() { locker_->query(GetParam().release); }

    std::unique_ptr<AdminDb> locker_;
};

TEST_P(LockHeld, LongerThanTheLockWaitNoRowNoReplyAndTheNextAfterItGoesIsStored)
{
    const Hang hang = sendBehindAHang(500);
    // The server gave up the statement, before the program's own bound did.
    EXPECT_LT(hang.seconds, 30.0);
    EXPECT_TRUE(admin_->query("SELECT ID FROM information_schema.PROCESSLIST"
                              " WHERE INFO LIKE 'INSERT INTO `rq48t`%'").empty())
        << "the failed insert still waits on the server";
    release();

    expectServedAgain();
    EXPECT_EQ(stored(*admin_, terminals_, {hang.known}), 0u) << "a row for the datagram without a reply";
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), 2u);
    figures((std::string("lock held: ") + GetParam().name).c_str(), hang);
}

TEST_P(LockHeld, ReleasedWithinTheLockWaitTheDatagramIsStoredAndAnswered)
{
    DelayedAction releasing(3s, [this] { release(); });
    const auto held = terminals_.sendBatch(port_, 1);
    expectLogged(settle(), terminals_, held, true);
    EXPECT_TRUE(releasing.cancel()) << "answered before the lock went";
    terminals_.collect();
    EXPECT_EQ(terminals_.replies(held), 1u);
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LockHeld,
    ::testing::Values(HeldLock{"Table", {"LOCK TABLES rq48t.rq48tdbnew WRITE"}, "UNLOCK TABLES"},
                      HeldLock{"RowsOfAnOpenTransaction",
                               {"BEGIN", "SELECT COUNT(*) FROM rq48t.rq48tdbnew FOR UPDATE"},
                               "COMMIT"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The terminal list replaced by a malformed file, then mended

struct Malformed {
    const char* name;
    std::string content;
    // Puts something other than a regular file in the list's place instead.
    void (*replace)(const fs::path& list) = nullptr;
};

void PrintTo(const Malformed& m, std::ostream* out) { *out << m.name; }

class MalformedTerminalList : public WithSharedDb, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedTerminalList, HandlingGoesOnWithoutRepliesUntilMended)
{
    ASSERT_NO_FATAL_FAILURE(start(DbSettings::of(*db_)));
    const auto ok = terminals_.sendBatch(port_, 10);
    expectLogged(settle(), terminals_, ok, true);

    std::vector<std::size_t> breaking, mending;
    {
        Stream stream(terminals_, port_);
        std::this_thread::sleep_for(100ms);
        if (GetParam().replace) {
            fs::remove(path("Velkaran.xml"));
            GetParam().replace(path("Velkaran.xml"));
        } else {
            std::ofstream(path("Velkaran.xml"), std::ios::binary | std::ios::trunc) << GetParam().content; // in place, as an editor would
        }
        std::this_thread::sleep_for(100ms);
        breaking = stream.finish();
    }
    settle();

    const auto bad = terminals_.sendBatch(port_, 10);
    const auto lines = settle();
    ASSERT_EQ(lines.size(), bad.size()) << "only the receive line for each datagram";
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(" R:" + hexDump(terminals_[bad[i]].bytes) + " ")) << lines[i];
    terminals_.collect();
    EXPECT_EQ(terminals_.replies(bad), 0u);
    EXPECT_TRUE(program_->running());

    {
        Stream stream(terminals_, port_);
        std::this_thread::sleep_for(100ms);
        writeKnownIds(kKnownIds);
        std::this_thread::sleep_for(100ms);
        mending = stream.finish();
    }
    settle();

    const auto mended = terminals_.sendBatch(port_, 10);
    expectLogged(settle(), terminals_, mended, true);
    terminals_.collect();
    EXPECT_EQ(terminals_.replies(ok), ok.size());
    EXPECT_EQ(terminals_.replies(mended), mended.size()) << "not served again after the mend";
    EXPECT_TRUE(program_->running());

    const std::size_t rows = expectEveryReplyStored(*admin_, terminals_);
    const std::string name = std::string("terminal list ") + GetParam().name;
    figures(name + ": valid", ok.size(), terminals_.replies(ok), stored(*admin_, terminals_, ok));
    figures(name + ": breaking", breaking.size(), terminals_.replies(breaking), stored(*admin_, terminals_, breaking));
    figures(name + ": malformed", bad.size(), terminals_.replies(bad), stored(*admin_, terminals_, bad));
    figures(name + ": mending", mending.size(), terminals_.replies(mending), stored(*admin_, terminals_, mending));
    figures(name + ": mended", mended.size(), terminals_.replies(mended), stored(*admin_, terminals_, mended));
    EXPECT_EQ(rows, terminals_.replies(ok) + terminals_.replies(breaking) + terminals_.replies(mending)
                        + terminals_.replies(mended));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedTerminalList,
    ::testing::Values(Malformed{"Truncated", "<?xml version=\"1.0\"?>\n<Config>\n  <Options>\n    <Terminal>42</Term"},
                      Malformed{"NotXml", std::string("\x00\x01\xFF garbage {42}", 16)},
                      Malformed{"Empty", ""},
                      Malformed{"Unbalanced", "<Config><Options><Terminal>42</Options></Terminal></Config>"},
                      // The whole list, then a NUL that libxml2 would take for the end.
                      Malformed{"NulAfterConfig",
                                std::string("<Config><Options><Terminal>17</Terminal><Terminal>42</Terminal>"
                                            "<Terminal>305</Terminal></Options></Config>")
                                    + '\0' + "</Config>garbage"},
                      Malformed{"Fifo", "", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }},
                      Malformed{"LinkToDevZero", "", [](const fs::path& list) { fs::create_symlink("/dev/zero", list); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The log file made impossible to open

struct Sabotage {
    const char* name;
    void (*apply)(const fs::path& log);
};

void PrintTo(const Sabotage& s, std::ostream* out) { *out << s.name; }

class UnopenableLog : public WithSharedDb, public ::testing::WithParamInterface<Sabotage> {};

TEST_P(UnopenableLog, RowsAndRepliesGoOn)
{
    ASSERT_NO_FATAL_FAILURE(start(DbSettings::of(*db_)));
    const auto before = terminals_.sendBatch(port_, 10);
    expectLogged(settle(), terminals_, before, true);
    terminals_.collect();

    const fs::path logPath = path("analog_value.log");
    fs::remove(logPath);
    GetParam().apply(logPath);

    // Nothing reaches the log now: each reply tells that its datagram was handled.
    std::vector<std::size_t> blocked;
    for (int i = 0; i < 20; ++i) {
        blocked.push_back(terminals_.send(port_));
        EXPECT_TRUE(terminals_.awaitReply(blocked.back(), 30s)) << "no reply while the log cannot be opened";
    }
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(stored(*admin_, terminals_, blocked), blocked.size());

    fs::remove(logPath);
    offset_ = 0;
    const auto after = terminals_.sendBatch(port_, 10);
    expectLogged(settle(), terminals_, after, true);
    terminals_.collect();

    const std::size_t rows = expectEveryReplyStored(*admin_, terminals_);
    EXPECT_EQ(rows, terminals_.size());
    figures(std::string("log file ") + GetParam().name, blocked.size(), terminals_.replies(blocked),
            stored(*admin_, terminals_, blocked));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnopenableLog,
    ::testing::Values(Sabotage{"Directory", [](const fs::path& log) { fs::create_directory(log); }},
                      Sabotage{"SymlinkLoop", [](const fs::path& log) { fs::create_symlink(log.filename(), log); }},
                      Sabotage{"FifoWithoutReader", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The log's entries checked whole

/// The whole entries of a log text by kind, and the lines that belong to none.
struct LogEntries {
    std::size_t received = 0; // "R:" lines of the datagrams sent
    std::size_t decoded = 0;  // decoded-values pairs
    std::size_t replies = 0;  // "S:" lines
    std::vector<std::string> torn;
    std::size_t longestTorn = 0;
};

/// What follows "S:" in the log: the dump of an acknowledgement (4 bytes) or
/// a time-setting datagram (8 bytes), and one more space.
bool isReplyDump(std::string_view text)
{
    if (text.size() != 4 * 3 + 1 && text.size() != 8 * 3 + 1)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 || i + 1 == text.size() ? text[i] != ' ' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

/// The head of a timestamped line before its marker: date, time and a
/// loopback peer, nothing more (the launch's C.UTF-8 locale puts no space
/// inside the date or the time).
bool isLineHead(std::string_view head)
{
    return std::count(head.begin(), head.end(), ' ') == 2 && head.substr(head.rfind(' ') + 1).starts_with("127.0.0.1:");
}

/// Splits `text` into CR LF lines and sorts them: an "R:" line whose dump is
/// one of the datagrams of `terminals` or `others`, a first decoded-values
/// line of `terminals` followed by its "Tp=" line, the "S:" line of an
/// acknowledgement or time-setting reply. What follows the last CR LF is torn.
LogEntries readEntries(const std::string& text, const Terminals& terminals, const std::vector<Bytes>& others = {})
{
    std::set<std::string, std::less<>> dumps, decoded;
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        dumps.insert(" R:" + hexDump(terminals[i].bytes) + " ");
        decoded.insert(decodedValuesLine(terminals[i]));
    }
    for (const auto& bytes : others)
        dumps.insert(" R:" + hexDump(bytes) + " ");

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (auto end = rest.find("\r\n"); end != std::string_view::npos; end = rest.find("\r\n")) {
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 2);
    }
    LogEntries e;
    const auto tear = [&e](std::string_view line) {
        e.torn.emplace_back(line.substr(0, 120));
        e.longestTorn = std::max(e.longestTorn, line.size());
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        const auto r = l.find(" R:");
        const auto s = l.find(" S:");
        if (r != std::string_view::npos && isLineHead(l.substr(0, r)) && dumps.contains(l.substr(r)))
            ++e.received;
        else if (decoded.contains(l) && i + 1 < lines.size() && lines[i + 1].starts_with("Tp=")
                 && lines[i + 1].size() == 22)
            ++e.decoded, ++i;
        else if (s != std::string_view::npos && isLineHead(l.substr(0, s)) && isReplyDump(l.substr(s + 3)))
            ++e.replies;
        else
            tear(l);
    }
    if (!rest.empty())
        tear(rest);
    return e;
}

// ---- A file-size limit (ulimit -f 100) with the log at it or past it

constexpr rlim_t kFileSizeLimit = 100 * 1024;
constexpr std::size_t kEarlierLine = 100; // bytes, CR LF included

/// Lines of an earlier run, `bytes` in all (a multiple of kEarlierLine).
std::string earlierLog(std::size_t bytes)
{
    std::string line(kEarlierLine - 2, 'e');
    line += "\r\n";
    std::string log;
    for (std::size_t i = 0; i < bytes / kEarlierLine; ++i)
        log += line;
    return log;
}

// In the child before exec: the limit, and SIGXFSZ at its default action and
// unblocked whatever this process passes on, so that the program alone decides.
void underFileSizeLimit()
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    if (::sigaction(SIGXFSZ, &byDefault, nullptr) != 0 || ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr) != 0
        || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(125);
}

struct SizeLimitCase {
    const char* name;
    std::size_t logBytes; // before the start
};

void PrintTo(const SizeLimitCase& c, std::ostream* out) { *out << c.name; }

class LogAtFileSizeLimit : public WithSharedDb, public ::testing::WithParamInterface<SizeLimitCase> {
protected:
    /// Sends `count` datagrams one at a time, each answered before the next.
    std::vector<std::size_t> sendAnswered(int count)
    {
        std::vector<std::size_t> batch;
        for (int i = 0; i < count; ++i) {
            if (!program_->running()) {
                ADD_FAILURE() << "velkaran ended at datagram " << i << ", by signal " << program_->termSignal()
                              << ", exit status " << program_->exitStatus();
                break;
            }
            batch.push_back(terminals_.send(port_));
            EXPECT_TRUE(terminals_.awaitReply(batch.back(), 30s)) << "datagram " << i << " not answered";
        }
        return batch;
    }
};

TEST_P(LogAtFileSizeLimit, EntriesTakenBackWholeAndDatagramsStillAnswered)
{
    const fs::path logPath = path("analog_value.log");
    const std::string earlier = earlierLog(GetParam().logBytes);
    writeFileAtomically(logPath, earlier);
    writeHive(DbSettings::of(*db_));
    launch({}, {}, underFileSizeLimit);
    ASSERT_TRUE(waitFor([&] { return udpPortHeld(port_) || !program_->running(); }, 60s));
    ASSERT_TRUE(program_->running()) << "velkaran ended during start-up: " << readFile(path("velkaran.out"));

    // No room at all: each entry is refused, each datagram stored and answered.
    const auto full = sendAnswered(10);
    ASSERT_TRUE(program_->running()) << "velkaran ended under the file-size limit";
    const bool unchanged = log() == earlier;
    EXPECT_TRUE(unchanged) << "the log changed although it had no room";

    // Room for a few entries: those that fit arrive whole, the others are taken back.
    const std::size_t kept = kFileSizeLimit - 10 * kEarlierLine;
    fs::resize_file(logPath, kept);
    const auto room = sendAnswered(20);
    EXPECT_TRUE(program_->running()) << "velkaran ended under the file-size limit";
    EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM"; // so that every entry is written

    const std::string after = log();
    EXPECT_LE(after.size(), kFileSizeLimit);
    ASSERT_EQ(after.substr(0, kept), earlier.substr(0, kept));
    const LogEntries entries = readEntries(after.substr(kept), terminals_);
    EXPECT_TRUE(entries.torn.empty()) << entries.torn.size() << " torn lines, the first: " << entries.torn.front();
    EXPECT_GT(entries.received, 0u) << "nothing written once there was room";
    EXPECT_LT(entries.received, room.size()) << "the limit was never reached";
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), terminals_.size());
    std::printf("[ figures  ] log of %zu bytes under a %ju-byte limit: %zu of %zu datagrams answered, log unchanged: %s; "
                "then %zu bytes of room: %zu of %zu datagrams answered, entries written whole: %zu receive, "
                "%zu decoded-values, %zu reply; %zu torn lines, log %zu bytes\n",
                earlier.size(), std::uintmax_t(kFileSizeLimit), terminals_.replies(full), full.size(),
                unchanged ? "yes" : "no", kFileSizeLimit - kept, terminals_.replies(room), room.size(),
                entries.received, entries.decoded, entries.replies, entries.torn.size(), after.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, LogAtFileSizeLimit,
                         ::testing::Values(SizeLimitCase{"AtTheLimit", kFileSizeLimit},
                                           SizeLimitCase{"PastTheLimit", kFileSizeLimit + 50 * kEarlierLine}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The log a FIFO read slowly

/// Makes `fifo` and reads it 4 KiB every 10 ms on a thread of its own; the
/// FIFO goes when this is destroyed.
class SlowFifoReader {
public:
    explicit SlowFifoReader(fs::path fifo) : fifo_(std::move(fifo))
    {
        if (::mkfifo(fifo_.c_str(), 0600) != 0)
            throw sysError("mkfifo");
        fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw sysError("open the FIFO");
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                readOnce();
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~SlowFifoReader()
    {
        finish();
        ::close(fd_);
        std::error_code ec;
        fs::remove(fifo_, ec);
    }
    SlowFifoReader(const SlowFifoReader&) = delete;
    SlowFifoReader& operator=(const SlowFifoReader&) = delete;

    /// Stops the slow reading, takes what is left and returns all that came.
    const std::string& finish()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        while (readOnce() > 0) {
        }
        return got_;
    }

private:
    ssize_t readOnce()
    {
        char bytes[4096];
        const ssize_t n = ::read(fd_, bytes, sizeof bytes);
        if (n > 0)
            got_.append(bytes, static_cast<std::size_t>(n));
        return n;
    }

    fs::path fifo_;
    int fd_ = -1;
    std::string got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FifoLog : public WithSharedDb {};

// Entries of about 24 KiB, from 8192-byte datagrams of known terminals, come
// faster than the reader takes them, with short entries in between.
TEST_F(FifoLog, SlowReaderGetsWholeEntriesOnly)
{
    SlowFifoReader reader(path("analog_value.log"));
    writeHive(DbSettings::of(*db_));
    launch();
    ASSERT_TRUE(waitFor([&] { return udpPortHeld(port_) || !program_->running(); }, 60s));
    ASSERT_TRUE(program_->running()) << "velkaran ended during start-up";

    std::vector<Bytes> shorts;
    for (int i = 0; i < 60; ++i) {
        terminals_.send(port_, 8192);
        shorts.push_back(telemetry(kProbeId, i, 0, 0));
        probe_.send(port_, shorts.back());
        std::this_thread::sleep_for(20ms);
    }
    for (std::size_t i = 0; i < terminals_.size(); ++i)
        EXPECT_TRUE(terminals_.awaitReply(i, 30s)) << "datagram " << i << " not answered";
    EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM"; // so that every entry is written

    const std::string& got = reader.finish();
    const LogEntries entries = readEntries(got, terminals_, shorts);
    const std::size_t longWhole = readEntries(got, terminals_).received;
    EXPECT_TRUE(entries.torn.empty()) << entries.torn.size() << " torn lines, the first: " << entries.torn.front();
    EXPECT_GT(longWhole, 0u) << "no long entry went through";
    std::printf("[ figures  ] FIFO log read 4 KiB per 10 ms: %zu of %zu long receive entries whole, %zu of %zu short, "
                "%zu decoded-values pairs, %zu reply lines; %zu torn lines, the longest %zu bytes\n",
                longWhole, terminals_.size(), entries.received - longWhole, shorts.size(), entries.decoded,
                entries.replies, entries.torn.size(), entries.longestTorn);
}

// ---- A corrupt hive at start-up

struct Corruption {
    const char* name;
    std::string (*make)(const std::string& valid);
};

void PrintTo(const Corruption& c, std::ostream* out) { *out << c.name; }

class CorruptHive : public Program, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptHive, ErrorBoxAndTheFileLeftAsItWas)
{
    // In a directory of its own, so that any file the program adds beside it shows.
    const fs::path hiveDir = path("hklm");
    fs::create_directory(hiveDir);
    const fs::path hive = hiveDir / kHiveName;
    const std::string bytes = GetParam().make(hiveText(std::to_string(port_), DbSettings{"rq48t", "127.0.0.1:1", "u", "p"}));
    writeFileAtomically(hive, bytes);
    fs::permissions(hive, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_THROW(ParseHive(bytes, hive.string()), ERegistryException) << "the case is no corrupt hive";
    struct stat was {};
    ASSERT_EQ(::stat(hive.c_str(), &was), 0);

    // A real X server, so that the modal box is a window that can be seen.
    VirtualDisplay display(dir_.path());
    launch({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}, {"VELKARAN_HKLM", hive.string()}});
    EXPECT_TRUE(waitFor([&] { return velkaranBox(display) || !program_->running(); }, 60s));
    expectErrorBox(display);
    EXPECT_TRUE(program_->running()) << "velkaran ended";

    EXPECT_EQ(readFile(hive), bytes) << "the hive was changed";
    struct stat is {};
    ASSERT_EQ(::stat(hive.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino) << "the hive was replaced";
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(is.st_mode, was.st_mode);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(hiveDir))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{kHiveName}) << "files written beside the hive";
    EXPECT_FALSE(udpPortHeld(port_)) << "listening on the port of a hive it could not read";
    EXPECT_FALSE(fs::exists(path("analog_value.log")));
    EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM"; // before its display goes
}

std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CorruptHive,
    ::testing::Values(
        Corruption{"Empty", [](const std::string&) { return std::string(); }},
        Corruption{"NoHeader", [](const std::string& v) { return v.substr(v.find('\n') + 1); }},
        Corruption{"CutInAValue", [](const std::string& v) { return v.substr(0, v.find("\"Password\"") + 13); }},
        Corruption{"UnclosedSection",
                   [](const std::string& v) { return std::string(v).replace(v.find("Port]"), 5, "Port"); }},
        Corruption{"GarbageLine", [](const std::string& v) { return v + "this is no registry line\n"; }},
        Corruption{"BadHex", [](const std::string& v) { return v + "\"Blob\"=hex:0g,zz\n"; }},
        Corruption{"KeyPathOf513Levels",
                   [](const std::string& v) {
                       std::string deep = "[HKEY_LOCAL_MACHINE\\Software";
                       for (int level = 2; level <= 513; ++level)
                           deep += "\\a";
                       return v + deep + "]\n";
                   }},
        Corruption{"Utf16OddLength", [](const std::string& v) { return utf16le(v) + '\x01'; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A settings file that is a FIFO at start-up: read as unreadable, at once

TEST_F(Program, FifoSettingsFileShowsTheMissingPortInsteadOfHanging)
{
    const fs::path fifo = path("hklm.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    VirtualDisplay display(dir_.path());
    launch({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}, {"VELKARAN_HKLM", fifo.string()}});
    EXPECT_TRUE(waitFor([&] { return velkaranBox(display) || !program_->running(); }, 60s)) << "no box: hung on the FIFO?";
    EXPECT_TRUE(program_->running()) << "velkaran ended";
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM";
}

// ---- Killed while saving settings, many times over

struct HiveState {
    std::string port;
    DbSettings db;
    bool operator==(const HiveState&) const = default;
};

/// The hive's settings; fails the test unless the file is whole: it parses,
/// is exactly what the writer makes of it and holds only these keys and values.
std::optional<HiveState> readWholeHive(const fs::path& hive)
{
    const std::string bytes = readFile(hive);
    Hive parsed;
    try {
        parsed = ParseHive(bytes, hive.string());
    } catch (const ERegistryException& e) {
        ADD_FAILURE() << "the hive does not parse: " << e.Message();
        return std::nullopt;
    }
    EXPECT_EQ(bytes, SerializeHive(parsed)) << "not a whole file";
    HiveState state;
    std::map<std::string, std::string*> wanted = {
        {"Software\\rq48Config\\Port|Port", &state.port},
        {"Software\\rq48Config\\rq48MySqlConfig|Database", &state.db.database},
        {"Software\\rq48Config\\rq48MySqlConfig|HostName", &state.db.hostName},
        {"Software\\rq48Config\\rq48MySqlConfig|User", &state.db.user},
        {"Software\\rq48Config\\rq48MySqlConfig|Password", &state.db.password}};
    std::size_t found = 0;
    for (const RegKey& key : parsed.Keys())
        for (const auto& value : key.Values()) {
            const auto target = wanted.find(key.Path() + "|" + value.name);
            if (target == wanted.end()) {
                ADD_FAILURE() << "unexpected value " << key.Path() << "\\" << value.name;
                continue;
            }
            *target->second = value.Text();
            ++found;
        }
    EXPECT_EQ(found, wanted.size()) << "values missing";
    return state;
}

class KilledWhileSaving : public Program {
protected:
    static constexpr int kKills = 200;

    /// Runs the writer `kKills` times, each killed at a random moment of its
    /// save loop; `check` judges the hive after each kill.
    void killRepeatedly(const std::vector<std::string>& args, const std::function<void(const HiveState&)>& check)
    {
        const unsigned seed = std::random_device{}();
        std::printf("[ seed     ] %u\n", seed);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delayUs(0, 30000);
        int strays = 0;
        for (int kill = 0; kill < kKills && !HasFatalFailure(); ++kill) {
            std::vector<std::string> argv = {VK_HIVE_WRITER};
            argv.insert(argv.end(), args.begin(), args.end());
            Process writer(argv, dir_.path(), path("writer.out"),
                           {{"QT_QPA_PLATFORM", "offscreen"}, {"VELKARAN_HKLM", hivePath().string()}});
            ASSERT_TRUE(waitFor([&] { return readFile(path("writer.out")).find("saving\n") != std::string::npos
                                          || !writer.running(); },
                                60s));
            ASSERT_TRUE(writer.running()) << "the writer ended: " << readFile(path("writer.out"));
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
            ASSERT_TRUE(writer.kill(SIGKILL));

            const auto state = readWholeHive(hivePath());
            ASSERT_TRUE(state) << "after kill " << kill;
            check(*state);
            // A kill between writing and renaming leaves the temporary file; it
            // never replaces the hive, so clear it for the next round.
            for (const auto& entry : fs::directory_iterator(dir_.path()))
                if (entry.path().filename().string().starts_with(std::string(kHiveName) + ".tmp")) {
                    ++strays;
                    fs::remove(entry.path());
                }
        }
        std::printf("[ figures  ] %d kills, %d stray temporary files left by them\n", kKills, strays);
    }
};

TEST_F(KilledWhileSaving, PortSaveLeavesTheOldOrTheNewHive)
{
    const DbSettings db{"rq48t", "127.0.0.1:3306", "velkaran", "secret"};
    const std::string a = std::to_string(port_), b = std::to_string(freeUdpPort());
    writeHive(db);
    std::map<std::string, int> seen;
    killRepeatedly({"port", a, b}, [&](const HiveState& state) {
        EXPECT_TRUE(state.port == a || state.port == b) << "port " << state.port;
        EXPECT_EQ(state.db, db) << "the database settings changed";
        ++seen[state.port];
    });
    std::printf("[ figures  ] port %s after %d kills, port %s after %d\n", a.c_str(), seen[a], b.c_str(), seen[b]);
}

TEST_F(KilledWhileSaving, DatabaseSettingsSaveLeavesTheOldOrTheNewSet)
{
    const DbSettings first{"rq48t", "127.0.0.1:3306", "velkaran", "first-secret"};
    const DbSettings second{"rq48t_b", "db.example:3307", "other", "second-secret"};
    writeHive(first);
    int whole = 0, mixed = 0;
    killRepeatedly({"settings", first.database, first.hostName, first.user, first.password, second.database,
                    second.hostName, second.user, second.password},
                   [&](const HiveState& state) {
                       EXPECT_EQ(state.port, std::to_string(port_));
                       const DbSettings& d = state.db;
                       // Each value on its own is old or new: every single write is whole.
                       EXPECT_TRUE(d.database == first.database || d.database == second.database);
                       EXPECT_TRUE(d.hostName == first.hostName || d.hostName == second.hostName);
                       EXPECT_TRUE(d.user == first.user || d.user == second.user);
                       EXPECT_TRUE(d.password == first.password || d.password == second.password);
                       (d == first || d == second ? whole : mixed)++;
                   });
    std::printf("[ figures  ] %d kills left a whole set, %d a mix of the old and the new set\n", whole, mixed);
    EXPECT_EQ(mixed, 0) << "a kill during the save left the old set partly overwritten by the new one";
}

// ---- The port taken at start-up, then freed

class PortTaken : public WithSharedDb {};

TEST_F(PortTaken, ProgramStaysUpAndListensOnceRestartedWithThePortFree)
{
    PortBlocker blocker(port_);
    writeHive(DbSettings::of(*db_));
    VirtualDisplay display(dir_.path());
    launch({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}});
    EXPECT_TRUE(waitFor([&] { return velkaranBox(display) || !program_->running(); }, 60s));
    expectErrorBox(display);
    EXPECT_TRUE(program_->running());

    blocker.release();
    EXPECT_FALSE(udpPortHeld(port_)) << "listening although the port was taken at start";
    EXPECT_TRUE(program_->stop());

    ASSERT_NO_FATAL_FAILURE(start(DbSettings::of(*db_)));
    const auto batch = terminals_.sendBatch(port_, 5);
    expectLogged(settle(), terminals_, batch, true);
    terminals_.collect();
    EXPECT_EQ(terminals_.replies(batch), batch.size());
    EXPECT_EQ(expectEveryReplyStored(*admin_, terminals_), batch.size());
    figures("port freed, program restarted", batch.size(), terminals_.replies(batch),
            stored(*admin_, terminals_, batch));
}

// ---- The command line and the display

class Entry : public Program {};

TEST_F(Entry, QtOptionsOnTheCommandLineHaveNoEffect)
{
    writeHive(DbSettings{"rq48t", "127.0.0.1:1", "u", "p"}); // no start-up box
    VirtualDisplay display(dir_.path());
    // Read, -platform would hide the window and the others retitle, resize and mirror it.
    launch({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}},
           {"-qwindowtitle", "Hello", "-qwindowgeometry", "300x150+10+10", "-reverse", "-platform", "offscreen"});
    std::vector<VirtualDisplay::Window> windows;
    const auto mainWindow = [&]() -> const VirtualDisplay::Window* {
        for (const auto& w : windows)
            if (w.title == "Velkaran")
                return &w;
        return nullptr;
    };
    waitFor([&] { windows = display.visibleWindows(); return mainWindow() || !program_->running(); }, 60s);
    std::string titles;
    for (const auto& w : windows)
        titles += " \"" + w.title + "\"";
    ASSERT_TRUE(mainWindow()) << "windows:" << titles;
    EXPECT_EQ(mainWindow()->width, 660);
    EXPECT_GT(mainWindow()->height, 300);
    EXPECT_EQ(titles.find("Hello"), std::string::npos) << titles;
    EXPECT_TRUE(program_->stop()) << "velkaran did not end on SIGTERM"; // before its display goes
}

struct Unreachable {
    const char* name;
    const char* platform; // QT_QPA_PLATFORM; empty: Qt's own choice
    bool displaySet;
};

void PrintTo(const Unreachable& u, std::ostream* out) { *out << u.name; }

class UnreachableDisplay : public Program, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableDisplay, OneLineNamesItAndTheExitCodeIsOne)
{
    // A display number with no server behind it.
    int number = 4000;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    const std::string name = GetParam().displaySet ? ":" + std::to_string(number) : "";
    ::unsetenv("WAYLAND_DISPLAY"); // inherited, Qt would try Wayland first

    writeHive(DbSettings{"rq48t", "127.0.0.1:1", "u", "p"});
    launch({{"QT_QPA_PLATFORM", GetParam().platform}, {"DISPLAY", name}, {"XDG_SESSION_TYPE", "x11"}});
    ASSERT_TRUE(waitFor([&] { return !program_->running(); }, 60s)) << "velkaran did not end";
    EXPECT_EQ(program_->exitStatus(), 1) << "ended by a signal or with another code";
    const std::string expected = "velkaran: cannot open display \"" + name + "\""
        + (name.empty() ? " (DISPLAY is not set)" : "") + "\n";
    EXPECT_EQ(readFile(path("velkaran.out")), expected);
    EXPECT_FALSE(fs::exists(path("analog_value.log")));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreachableDisplay,
                         ::testing::Values(Unreachable{"QtsChoice", "", true}, Unreachable{"Xcb", "xcb", true},
                                           Unreachable{"XcbWithoutDisplay", "xcb", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
