#pragma once
// Telemetry datagram fields and the timestamped log text.
//
// Layout, all big-endian: terminal ID (bytes 0-1, unsigned), first analog
// reading (2-5), second analog reading (6-9), terminal clock (10-13), signed.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

inline constexpr const char* kLogFileName = "analog_value.log";
inline constexpr std::size_t kFieldBytes = 14;

/// The bytes [first, end) read as one big-endian number, its 32 bits taken as
/// signed. Meant for ranges of one to four bytes; reads nothing outside the
/// range (an empty range gives 0, a longer one keeps its last four bytes).
std::int32_t DecodeBigEndianField(const std::uint8_t* data, std::int32_t first, std::int32_t end);

/// Each byte as two upper-case hex digits followed by one space; a count of 0
/// or less gives the empty text.
std::string FormatBytes(const std::uint8_t* data, std::int32_t count);

/// "<short date> <long time> <ip>:<port> <marker><dump>" at `now`, date and
/// time in the locale's "%x" and "%X".
std::string TimestampedLogLine(std::time_t now, const std::string& peerIp, int peerPort,
                               const std::string& marker, const std::string& dump);

/// Whether a write of `entry` bytes goes into a pipe whole, in pages of `page`
/// bytes, `pipeSize` bytes in all, holding `unread` bytes that writes of this
/// process put there since it was last empty; `oddPart` is the largest part
/// of one of those writes past its whole pages (a whole page for a size that
/// is a multiple of it), or `page` when what the pipe holds is not known.
bool EntryFitsInPipe(std::size_t entry, std::size_t pipeSize, std::size_t unread, std::size_t oddPart,
                     std::size_t page);

/// Appends `text` as it is to analog_value.log in the working directory, in
/// one opening of the file and one write. Never blocks: dropped when the file
/// cannot be opened (a FIFO without a reader among them), a FIFO has no room
/// for all of it or a device takes none of it. In a regular file an entry
/// that goes out only in part (a full disk, the file-size limit) is cut off
/// again, so the file holds whole entries only.
void AppendToLogFile(const std::string& text);

/// Appends `line`, one space and CR LF to analog_value.log in the working
/// directory; the file is opened and closed for this one entry. An entry whose
/// file cannot be opened is dropped.
void WriteLogLine(const std::string& line);
