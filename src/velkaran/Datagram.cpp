#include "Datagram.h"

#include "LocalTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::int32_t DecodeBigEndianField(const std::uint8_t* data, std::int32_t first, std::int32_t end)
{
    std::uint32_t value = 0;
    for (std::int32_t i = first; i < end; ++i)
        value = (value << 8) | data[i];
    return static_cast<std::int32_t>(value);
}

std::string FormatBytes(const std::uint8_t* data, std::int32_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string dump;
    if (count <= 0)
        return dump;
    dump.reserve(static_cast<std::size_t>(count) * 3);
    for (std::int32_t i = 0; i < count; ++i) {
        dump += kDigits[data[i] >> 4];
        dump += kDigits[data[i] & 0x0F];
        dump += ' ';
    }
    return dump;
}

std::string TimestampedLogLine(std::time_t now, const std::string& peerIp, int peerPort,
                               const std::string& marker, const std::string& dump)
{
    return ShortDateString(now) + ' ' + LongTimeString(now) + ' ' + peerIp + ':'
        + std::to_string(peerPort) + ' ' + marker + dump;
}

namespace {

struct OpenFile {
    int fd;
    ~OpenFile() { if (fd >= 0) ::close(fd); }
};

// A reader that has gone must not end the process: SIGPIPE is held back for
// the write and a pending one that the write raised is taken off again.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld()
    {
        if (raised && !wasPending_) {
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    bool raised = false;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
};

ssize_t writeOnce(int fd, const std::string& text)
{
    ssize_t written;
    do
        written = ::write(fd, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    return written;
}

// A write to a FIFO or device whose reader has gone fails with EPIPE instead
// of ending the program.
ssize_t writeToReader(int fd, const std::string& text)
{
    PipeSignalHeld held;
    const ssize_t written = writeOnce(fd, text);
    held.raised = written < 0 && errno == EPIPE;
    return written;
}

std::size_t oddPartOf(std::size_t size, std::size_t page) { return size % page == 0 ? page : size % page; }

// What this process knows of the FIFO it writes: which one it is, and the
// largest odd part of a write since the pipe was last seen empty.
struct FifoWrites {
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t oddPart = 0;
};

// An entry goes into the pipe whole or not at all: a write of more than
// PIPE_BUF bytes that finds too little room goes in part, so it is made only
// when the room is there. Otherwise the entry is dropped, as when the FIFO
// has no reader.
void appendToFifo(int fd, const struct stat& status, const std::string& text)
{
    static FifoWrites known;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (status.st_dev != known.device || status.st_ino != known.inode)
        known = {status.st_dev, status.st_ino, page};

    const int pipeSize = ::fcntl(fd, F_GETPIPE_SZ);
    int unread = 0;
    if (pipeSize <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0)
        return;
    if (unread == 0)
        known.oddPart = 1;
    // Up to PIPE_BUF bytes the write itself is all or nothing.
    if (text.size() > PIPE_BUF
        && !EntryFitsInPipe(text.size(), static_cast<std::size_t>(pipeSize), static_cast<std::size_t>(unread),
                            known.oddPart, page))
        return;

    if (writeToReader(fd, text) > 0)
        known.oddPart = std::max(known.oddPart, oddPartOf(text.size(), page));
}

} // namespace

// Linux lays a pipe out in pages. A write first puts its part past whole pages
// after the data of the last page, when it fits there, and then fills fresh
// pages; so a page ends short by less than the odd part of the write after it.
// The first page also holds what the reader has taken of it, and the last its
// free end. With S pages in use: S * page <= unread + 2 * (page - 1) +
// (S - 1) * (oddPart - 1), whatever the reader has done meanwhile.
bool EntryFitsInPipe(std::size_t entry, std::size_t pipeSize, std::size_t unread, std::size_t oddPart,
                     std::size_t page)
{
    const std::size_t pages = pipeSize / page;
    oddPart = std::clamp<std::size_t>(oddPart, 1, page);
    const std::size_t inUse = unread == 0
        ? 0
        : std::min(pages, (unread + 2 * page - oddPart - 1) / (page - oddPart + 1));
    // The entry may start on a fresh page. Pages enough for it also mean that
    // the pipe's size less what is unread holds it.
    return (entry + page - 1) / page <= pages - inUse;
}

void AppendToLogFile(const std::string& text)
{
    // Opened per entry so no handle outlives it; non-blocking, so that a FIFO
    // without a reader drops the entry instead of holding the server.
    const OpenFile file{::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
    if (file.fd < 0)
        return;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return;

    if (S_ISFIFO(status.st_mode)) {
        appendToFifo(file.fd, status, text);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        // A device: what does not go out now is lost.
        writeToReader(file.fd, text);
        return;
    }

    // One write per entry; one that does not go out whole (a full disk, the
    // file size limit) is cut off again, so the file holds whole lines only.
    const ssize_t written = writeOnce(file.fd, text);
    if (written > 0 && static_cast<std::size_t>(written) < text.size()) {
        const off_t end = ::lseek(file.fd, 0, SEEK_CUR);
        if (end >= written)
            (void)::ftruncate(file.fd, end - written);
    }
}

void WriteLogLine(const std::string& line)
{
    // CR LF written explicitly: the stream is not translated here.
    AppendToLogFile(line + " \r\n");
}
