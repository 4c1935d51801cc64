#include "Datagram.h"

#include "DecodedValues.h"
#include "pipeline_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FieldCase {
    std::vector<std::uint8_t> bytes;
    std::int32_t first, end;
    std::int32_t value;
};

class DecodeField : public testing::TestWithParam<FieldCase> {};

TEST_P(DecodeField, ReadsBigEndianSigned32)
{
    const FieldCase& c = GetParam();
    EXPECT_EQ(DecodeBigEndianField(c.bytes.data(), c.first, c.end), c.value);
}

const std::vector<std::uint8_t> kExample = {0x00, 0x2A, 0x00, 0x00, 0x01, 0xF4, 0xFF,
                                            0xFF, 0xFF, 0x9C, 0x11, 0xE1, 0xA3, 0x00};

INSTANTIATE_TEST_SUITE_P(Table, DecodeField, testing::Values(
    FieldCase{kExample, 0, 2, 42},
    FieldCase{kExample, 2, 6, 500},
    FieldCase{kExample, 6, 10, -100},
    FieldCase{kExample, 10, 14, 300000000},
    FieldCase{{0xFF, 0xFF}, 0, 2, 65535},
    FieldCase{{0x00, 0x00}, 0, 2, 0},
    FieldCase{{0x7F, 0xFF, 0xFF, 0xFF}, 0, 4, 2147483647},
    FieldCase{{0x80, 0x00, 0x00, 0x00}, 0, 4, -2147483647 - 1},
    FieldCase{{0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, -1},
    FieldCase{{0xFF}, 0, 1, 255},
    FieldCase{{0xFF, 0xFF, 0xFF}, 0, 3, 0xFFFFFF}));

TEST(DecodeField, ReadsOnlyItsRange)
{
    // Bytes outside [first, end) are poisoned; the field must not see them.
    const std::uint8_t bytes[] = {0xEE, 0x12, 0x34, 0xEE};
    EXPECT_EQ(DecodeBigEndianField(bytes, 1, 3), 0x1234);
}

TEST(FormatBytes, TwoUpperCaseDigitsAndASpacePerByte)
{
    const std::uint8_t bytes[] = {0x0A, 0x00, 0xFF};
    EXPECT_EQ(FormatBytes(bytes, 3), "0A 00 FF ");
    EXPECT_EQ(FormatBytes(kExample.data(), 14), "00 2A 00 00 01 F4 FF FF FF 9C 11 E1 A3 00 ");
    const std::uint8_t lineBreaks[] = {'\r', '\n'};
    EXPECT_EQ(FormatBytes(lineBreaks, 2), "0D 0A ");
    EXPECT_EQ(FormatBytes(nullptr, 0), "");
}

TEST(TimestampedLogLine, DateTimePeerMarkerAndDump)
{
    ScopedTimeZone utc("UTC");
    ScopedTimeLocale c("C");
    // 2011-03-13 10:06:41 UTC; the C locale's %x is mm/dd/yy.
    const std::time_t now = 1300010801;
    EXPECT_EQ(TimestampedLogLine(now, "192.0.2.10", 4001, "R:", FormatBytes(kExample.data(), 14)),
              "03/13/11 10:06:41 192.0.2.10:4001 R:00 2A 00 00 01 F4 FF FF FF 9C 11 E1 A3 00 ");
    EXPECT_EQ(TimestampedLogLine(now, "127.0.0.1", 0, "S:", ""), "03/13/11 10:06:41 127.0.0.1:0 S:");
}

TEST(TimestampedLogLine, FollowsTheTimeZone)
{
    ScopedTimeLocale c("C");
    ScopedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(TimestampedLogLine(1300010801, "10.0.0.1", 1, "R:", ""), "03/13/11 11:06:41 10.0.0.1:1 R:");
}

TEST(WriteLogLine, AppendsTheLineWithASpaceAndCrLf)
{
    ScopedWorkDir dir;
    const std::string screen = "03/13/11 10:06:41 192.0.2.10:4001 R:00 2A ";
    WriteLogLine(screen);
    EXPECT_EQ(ReadWholeFile(kLogFileName), screen + " \r\n");
    WriteLogLine("S:00 2A 00 01 ");
    EXPECT_EQ(ReadWholeFile(kLogFileName), screen + " \r\nS:00 2A 00 01  \r\n");
}

TEST(WriteLogLine, KeepsWhatAnEarlierRunWrote)
{
    ScopedWorkDir dir;
    WriteWholeFile(kLogFileName, "earlier run \r\n");
    WriteLogLine("next");
    EXPECT_EQ(ReadWholeFile(kLogFileName), "earlier run \r\nnext \r\n");
}

TEST(WriteLogLine, DropsTheEntryWhenTheFileCannotBeOpened)
{
    ScopedWorkDir dir;
    std::filesystem::create_directory(kLogFileName); // fopen refuses a directory, even for root
    WriteLogLine("lost");
    EXPECT_TRUE(std::filesystem::is_directory(kLogFileName));
    EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

// --- Special files and a full disk -------------------------------------------

const std::array<std::uint8_t, 14> kKnownDatagram = {0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFE, 0x00,
                                                     0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x00};

TEST(LogFile, FifoGetsWholeEntriesWhileReadAndNeverBlocks)
{
    ScopedWorkDir dir;
    ASSERT_EQ(::mkfifo(kLogFileName, 0600), 0);
    WriteLogLine("nobody reads"); // would wait for a reader for good if opened blocking
    LogDecodedValues(kKnownDatagram.data());
    EXPECT_TRUE(std::filesystem::is_fifo(kLogFileName));

    const int reader = ::open(kLogFileName, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    WriteLogLine("R:00 2A ");
    LogDecodedValues(kKnownDatagram.data());
    char bytes[512];
    const ssize_t n = ::read(reader, bytes, sizeof bytes);
    ::close(reader);
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0u),
              "R:00 2A  \r\n" + DecodedValuesText(kKnownDatagram.data()));
}

struct PipeRoomCase {
    const char* name;
    std::size_t entry, unread, oddPart;
    bool fits;
};

void PrintTo(const PipeRoomCase& c, std::ostream* os) { *os << c.name; }

class PipeRoom : public testing::TestWithParam<PipeRoomCase> {};

TEST_P(PipeRoom, InWholePages)
{
    const PipeRoomCase& c = GetParam();
    EXPECT_EQ(EntryFitsInPipe(c.entry, 65536, c.unread, c.oddPart, 4096), c.fits);
}

// A pipe of 16 pages of 4096 bytes.
INSTANTIATE_TEST_SUITE_P(Table, PipeRoom, testing::Values(
    PipeRoomCase{"EmptyTakesItsSize", 65536, 0, 1, true},
    PipeRoomCase{"NothingLargerThanThePipe", 65537, 0, 1, false},
    // Eleven entries of 2100 bytes take a page each: the kernel took 20524
    // bytes of a 24620-byte write here, with 42436 bytes free by count.
    PipeRoomCase{"HalfFullPages", 24620, 11 * 2100, 2100, false},
    // Short entries share pages: 20000 unread bytes take at most 7 pages.
    PipeRoomCase{"ShortEntriesLeaveRoom", 24620, 20000, 90, true},
    PipeRoomCase{"ShortEntriesTooMany", 24620, 32768, 90, false},
    // Bytes from before this process: only an empty pipe is known.
    PipeRoomCase{"UnknownContent", 8192, 1, 4096, false}),
    [](const testing::TestParamInfo<PipeRoomCase>& info) { return std::string(info.param.name); });

// Entries of every kind of size, in a FIFO whose reader takes pieces of
// random size: whatever the reader gets is a run of whole entries.
TEST(LogFile, FifoTakesWholeEntriesOrNone)
{
    ScopedWorkDir dir;
    ASSERT_EQ(::mkfifo(kLogFileName, 0600), 0);
    const int reader = ::open(kLogFileName, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 65536), 65536);

    const std::size_t sizes[] = {60, 90, 2100, 4095, 4096, 4097, 8192, 12000, 24615, 65536, 65537};
    std::mt19937 random(18);
    std::vector<std::string> entries;
    std::string got;
    char bytes[16384];
    const auto take = [&](std::size_t most) {
        const ssize_t n = ::read(reader, bytes, std::min(most, sizeof bytes));
        if (n > 0)
            got.append(bytes, static_cast<std::size_t>(n));
        return n > 0;
    };
    for (int step = 0; step < 4000; ++step) {
        if (random() % 3 == 0) {
            take(1 + random() % sizeof bytes);
            continue;
        }
        std::string entry = std::to_string(entries.size()) + ':';
        entry.resize(sizes[random() % std::size(sizes)] - 2, 'x');
        entries.push_back(entry + "\r\n");
        AppendToLogFile(entries.back());
    }
    while (take(sizeof bytes)) {
    }
    ::close(reader);

    std::size_t whole = 0, longOnes = 0;
    for (std::string_view rest = got; !rest.empty(); ++whole) {
        const std::size_t index = std::stoul(std::string(rest.substr(0, rest.find(':'))));
        ASSERT_LT(index, entries.size()) << "after " << whole << " whole entries";
        ASSERT_TRUE(rest.starts_with(entries[index])) << "entry " << index << " torn, after " << whole << " whole";
        longOnes += entries[index].size() > PIPE_BUF;
        rest.remove_prefix(entries[index].size());
    }
    EXPECT_GT(longOnes, 0u) << "no entry longer than PIPE_BUF went through";
    std::printf("[ figures  ] %zu of %zu entries came whole, %zu of them longer than PIPE_BUF\n", whole,
                entries.size(), longOnes);
}

TEST(LogFile, LinkToDevNullStaysALink)
{
    ScopedWorkDir dir;
    std::filesystem::create_symlink("/dev/null", kLogFileName);
    WriteLogLine("gone");
    LogDecodedValues(kKnownDatagram.data());
    EXPECT_TRUE(std::filesystem::is_symlink(kLogFileName));
}

enum class FullDisk { SmallTmpfs, FileSizeLimit };

const char* Name(FullDisk way) { return way == FullDisk::SmallTmpfs ? "SmallTmpfs" : "FileSizeLimit"; }
void PrintTo(FullDisk way, std::ostream* os) { *os << Name(way); }

constexpr int kNoTmpfsHere = 77;
constexpr int kNeverFull = 3;

// A mount namespace of the child's own, so that the tmpfs goes with it; a
// user namespace as well where the test does not run as root.
bool EnterPrivateMountNamespace()
{
    if (::geteuid() != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const std::string kLongLine(97, 'L'); // 100 bytes with its space and CR LF

// Runs in a child: fills a 64 KiB store with alternating timestamped and
// decoded-values entries until 20 have been refused, makes room, writes one
// more entry and leaves the log as ../result.log.
int FillTheDisk(FullDisk way)
{
    const rlim_t limit = 64 * 1024;
    rlimit previous{};
    ::mkdir("full", 0700);
    if (way == FullDisk::SmallTmpfs) {
        if (!EnterPrivateMountNamespace() || ::mount("tmpfs", "full", "tmpfs", 0, "size=64k") != 0)
            return kNoTmpfsHere;
        ::chdir("full");
        WriteWholeFile("spare", std::string(8192, 's'));
    } else {
        std::signal(SIGXFSZ, SIG_IGN); // as the program's main() does: EFBIG instead of the signal
        ::getrlimit(RLIMIT_FSIZE, &previous);
        const rlimit small{limit, previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::chdir("full");
    }

    int refused = 0;
    for (int i = 0; i < 5000 && refused < 20; ++i) {
        std::error_code ec;
        const auto before = std::filesystem::file_size(kLogFileName, ec);
        if (i % 2)
            LogDecodedValues(kKnownDatagram.data());
        else
            WriteLogLine(kLongLine);
        if (std::filesystem::file_size(kLogFileName, ec) == before)
            ++refused;
    }
    if (refused == 0)
        return kNeverFull;

    if (way == FullDisk::SmallTmpfs)
        ::unlink("spare");
    else
        ::setrlimit(RLIMIT_FSIZE, &previous);
    WriteLogLine("after");
    std::filesystem::copy_file(kLogFileName, "../result.log");
    return 0;
}

class LogOnAFullDisk : public testing::TestWithParam<FullDisk> {};

// An entry that does not fit is taken back whole, so the file never holds part
// of one and the entry after the disk has room again starts on a line of its own.
TEST_P(LogOnAFullDisk, KeepsWholeEntriesOnly)
{
    ScopedTimeZone utc("UTC");
    ScopedWorkDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(FillTheDisk(GetParam()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoTmpfsHere)
        GTEST_SKIP() << "no mount namespace for a tmpfs here; the file size limit case takes the same path";
    ASSERT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == kNeverFull ? "the store never filled up" : "");

    const std::string log = ReadWholeFile("result.log");
    const std::string entries[] = {kLongLine + " \r\n", DecodedValuesText(kKnownDatagram.data())};
    std::string_view rest = log;
    std::size_t count = 0;
    while (!rest.empty()) {
        const auto whole = std::find_if(std::begin(entries), std::end(entries),
                                        [&](const std::string& e) { return rest.starts_with(e); });
        if (whole == std::end(entries))
            break;
        rest.remove_prefix(whole->size());
        ++count;
    }
    EXPECT_EQ(rest, "after \r\n") << "after " << count << " whole entries";
    EXPECT_GT(log.size(), 48u * 1024) << "the store was used";
}

INSTANTIATE_TEST_SUITE_P(Ways, LogOnAFullDisk, testing::Values(FullDisk::SmallTmpfs, FullDisk::FileSizeLimit),
                         [](const testing::TestParamInfo<FullDisk>& info) { return std::string(Name(info.param)); });

} // namespace
