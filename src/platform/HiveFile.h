#pragma once
// The hive file: the registry editor's export format.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\rq48Config]
//
//   [HKEY_LOCAL_MACHINE\Software\rq48Config\Port]
//   "Port"="5000"
//
// Values:  "Name"="text"            REG_SZ (only \\ and \" are escapes)
//          @=...                    the key's default value
//          "Name"=dword:0000138a    REG_DWORD
//          "Name"=hex:01,02         REG_BINARY
//          "Name"=hex(N):01,02      any other type N (hex digits; hex(2) is REG_EXPAND_SZ
//                                   and hex(1) REG_SZ, both as UTF-16LE bytes)
// Hex data may continue on the next line after a trailing backslash, as the
// registry editor wraps it. Lines starting with ';' are comments.
//
// Reading: UTF-8 (byte-order mark optional) or UTF-16LE with a byte-order mark,
// LF or CR LF line ends. Writing: UTF-8 without a byte-order mark, LF line ends,
// a blank line after the header and after every key. A REG_SZ whose text
// cannot stand on one quoted line (CR, LF or NUL in it, or bytes that are not
// UTF-16) is written as hex(1): so nothing is lost.
//
// Key and value names compare case-insensitively (Unicode simple case folding)
// and keep the case they were created with. Key paths have at most 512 levels.
//
// A key that only stands in the paths of keys below it (Software above) exists
// but gets no section of its own when the file is written: a save writes the
// sections the file held plus the keys the program created, so implied keys
// never add to the file, however deep its keys.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// The deepest key path, in levels below HKEY_LOCAL_MACHINE, as in the registry.
constexpr std::size_t kMaxKeyDepth = 512;

/// Settings files larger than this are refused unread.
constexpr std::size_t kMaxHiveFileBytes = std::size_t(64) << 20;

enum class RegType : std::uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7, Qword = 11 };

/// A value as the registry holds it: text types as UTF-16LE bytes with their
/// terminating NUL, so that any data round-trips unchanged.
struct RegValue {
    std::string name; // "" is the key's default value ("@")
    RegType type = RegType::Sz;
    std::vector<std::uint8_t> data;

    /// REG_SZ holding `text` (UTF-8).
    static RegValue Sz(std::string name, std::string_view text);
    /// The data read as text: UTF-16LE up to the first NUL, as UTF-8 (an odd
    /// last byte is dropped, unpaired surrogates become U+FFFD).
    std::string Text() const;
};

/// A key: its values in file order, each found by name through an index.
class RegKey {
public:
    /// Below the root, without "HKEY_LOCAL_MACHINE\", no outer backslashes; ""
    /// for the root's own section. Each level in the case it was created with.
    /// Set for a key with a section of its own (every key that Keys() lists);
    /// empty for a key that only stands in the paths of others.
    const std::string& Path() const { return path_; }
    const std::vector<RegValue>& Values() const { return values_; }

    /// The value of that name (compared as SameName does); null when missing.
    /// Valid until the key changes.
    const RegValue* FindValue(std::string_view name) const;
    /// Replaces the value of that name in its place (keeping the stored name's
    /// case) or adds it at the end.
    void SetValue(RegValue value);

private:
    friend class Hive;
    explicit RegKey(std::string name) : name_(std::move(name)) {}

    std::string name_; // the last level of the path
    std::string path_;
    bool hasSection_ = false;
    std::vector<RegValue> values_;
    std::unordered_map<std::u32string, std::size_t> valueIndex_; // folded name -> position
    std::vector<std::size_t> subkeys_;                           // in file order
    std::unordered_map<std::u32string, std::size_t> subkeyIndex_; // folded last component -> key
};

/// The keys as a tree: each key is reached from the root one path component
/// at a time through its parent's index, so every lookup costs the length of
/// its path.
class Hive {
public:
    Hive();

    /// Every key with a section of its own, in file order: each after its
    /// parent and its parent's earlier subkeys. The references are valid until
    /// the next CreateKey.
    std::vector<std::reference_wrapper<const RegKey>> Keys() const;

    /// The key at a normalised path; null when missing. Valid until the next CreateKey.
    RegKey* FindKey(std::string_view path);
    const RegKey* FindKey(std::string_view path) const;
    /// Adds the key and every missing parent, each placed after its parent's
    /// existing subkeys, and gives the key a section of its own (its parents
    /// get none); returns the key (valid until the next CreateKey). Existing
    /// keys lend their case to the path. `path` must be normalised and at most
    /// kMaxKeyDepth levels deep.
    RegKey& CreateKey(std::string_view path);

private:
    std::vector<RegKey> keys_; // keys_[0]: the root above the top-level keys, not itself listed
};

/// Case-insensitive name comparison as the registry does it.
bool SameName(std::string_view a, std::string_view b);

/// The number of levels of a key path, normalised or not.
std::size_t KeyPathDepth(std::string_view path);

/// Normalises a key path: runs of backslashes collapsed, leading and trailing
/// ones removed ("Software\rq48Config\Port\" -> "Software\rq48Config\Port").
std::string NormalizeKeyPath(std::string_view path);

/// True when a name can be stored: valid UTF-8 without CR, LF or NUL.
bool IsStorableName(std::string_view name);

/// True for well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool IsValidUtf8(std::string_view text);

/// Parses file contents in time and memory linear in their size. Throws
/// ERegistryException naming `source`, the line and the fault when the bytes
/// are not a valid hive; an empty file is not one, nor one with a section
/// deeper than kMaxKeyDepth.
Hive ParseHive(std::string_view bytes, const std::string& source = {});

/// What a read of one key needs from the file.
struct HiveSelection {
    std::string_view key;                 // normalised path
    std::optional<std::string_view> value; // the one value to keep; none when unset
};

/// Parses and checks the whole file as ParseHive does (the same errors), but
/// keeps only the selected key, when a section names it or a key below it,
/// and of its values only the selected one: a single lookup costs no more
/// than reading the file.
Hive ParseHive(std::string_view bytes, const std::string& source, const HiveSelection& keep);

/// Serialises to UTF-8 text in the export format (see above).
std::string SerializeHive(const Hive& hive);

// ---- The file on disk ------------------------------------------------------

/// A failure of the file system (not of the contents); the text names the
/// call and the system's reason. The registry maps it to its own messages.
class HiveIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class HiveFileState { Missing, Unreadable, Present };

struct HiveFileContents {
    HiveFileState state = HiveFileState::Missing;
    std::unique_ptr<char[]> data; // the file's bytes, only when Present
    std::size_t size = 0;

    std::string_view Bytes() const { return {data.get(), size}; }
};

/// Reads the whole file without locking (writers replace it atomically, so a
/// reader always sees one whole version). Missing: no such file, or a path
/// component is not a directory. Unreadable: it cannot be opened for reading,
/// is not a regular file (a FIFO or a device is never opened, so nothing
/// blocks) or is larger than kMaxHiveFileBytes (refused unread, and also when
/// it grows past that while being read). Throws HiveIoError when reading an
/// opened file fails.
HiveFileContents ReadHiveFile(const std::string& path);

/// "Full access": the file can be read and written and its directory written
/// (for the replacement), or, when missing, the nearest existing ancestor is
/// a writable directory, so that the file can be created. For a symbolic link
/// this holds of the file it leads to.
bool HiveFileWritable(const std::string& path);

/// The read-modify-write of one change. When `path` is a symbolic link (or a
/// chain of them) the file it leads to is the one changed, and the link stays.
/// That file: creates missing parent directories
/// (mode 0700), takes an exclusive flock on the sidecar "<path>.lock" (0600,
/// left in place), reads and parses the current file (ParseHive's
/// ERegistryException for a corrupt one, which is then left untouched), calls
/// `change`, and, when it returns true, writes the new contents to a
/// temporary file in the same directory with mode 0600, fsyncs it, renames it
/// over the file and fsyncs the directory. The file is 0600 after every
/// rewrite whatever its mode was, and keeps its owner when the process may
/// set it. A process killed at any point leaves the old or the new file whole
/// (at worst a stray temporary file). Throws HiveIoError when the links loop,
/// the file exists but is not a writable regular file, or any step on disk
/// fails; nothing is changed then.
template <typename Change>
void UpdateHiveFile(const std::string& path, Change&& change);

namespace hive_detail {
/// The file that `path` leads to through symbolic links, for a write; throws
/// HiveIoError when the links loop or it exists and is not a regular file.
std::string WriteTarget(const std::string& path);

class Lock {
public:
    explicit Lock(const std::string& hivePath); // throws HiveIoError
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};
/// Reads and parses under the lock; an empty hive when the file is missing.
Hive LoadForUpdate(const std::string& path);
void ReplaceFile(const std::string& path, const std::string& bytes);
} // namespace hive_detail

template <typename Change>
void UpdateHiveFile(const std::string& path, Change&& change)
{
    const std::string file = hive_detail::WriteTarget(path);
    hive_detail::Lock lock(file);
    Hive hive = hive_detail::LoadForUpdate(file);
    if (change(hive))
        hive_detail::ReplaceFile(file, SerializeHive(hive));
}
