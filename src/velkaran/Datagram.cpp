#include "Datagram.h"

#include "LocalTime.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

} // namespace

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

    if (!S_ISREG(status.st_mode)) {
        // A FIFO or device: what does not go out now is lost.
        PipeSignalHeld held;
        held.raised = writeOnce(file.fd, text) < 0 && errno == EPIPE;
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
