#pragma once
// The registry (HKEY_LOCAL_MACHINE only), kept in one hive file in the
// registry editor's export format. See HiveFile.h for the file itself.
//
// Path of the hive: $VELKARAN_HKLM when set and not empty, else
// $XDG_CONFIG_HOME/velkaran/HKEY_LOCAL_MACHINE.reg when that is an absolute
// path, else ~/.config/velkaran/HKEY_LOCAL_MACHINE.reg.
// "Read rights" means the file can be read; "full access" means it can also be
// written (or, while missing, created).
//
// A hive file that exists but cannot be parsed is never taken for an empty or
// missing one: every operation that reads it (KeyExists, OpenKey, ValueExists,
// ReadString, WriteString) throws ERegistryException naming the file, the line
// and the fault, and nothing ever rewrites it. Otherwise the calls fail as the
// comments below say.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using REGSAM = std::uint32_t;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM READ_CONTROL = 0x20000;
constexpr REGSAM KEY_READ_TEST = READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE; // 0x20009
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

enum class HKEY { HKEY_LOCAL_MACHINE };

/// The hive file's path as the environment names it.
std::string HivePath();

/// A registry object: one sequence of reads or writes on one open key.
/// Owns nothing beyond its open-key state; the hive file is read anew by every
/// operation that needs it and rewritten atomically by every write.
class TRegistry {
public:
    /// `access` is the rights that OpenKey asks for: any right beyond reading
    /// (KEY_ALL_ACCESS among them) needs full access to the hive.
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS);
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    void SetRootKey(HKEY root) { rootKey_ = root; }
    HKEY RootKey() const { return rootKey_; }

    /// True when `key` (relative to the root, trailing backslash allowed) exists
    /// and the hive can be read; read rights only, whatever the object's rights.
    /// False for a missing or unreadable file. Throws ERegistryException when
    /// the file exists but cannot be parsed, or reading it fails midway.
    bool KeyExists(const std::string& key);

    /// Opens `key` with the object's rights, creating it (and its parents, in
    /// the file at once) when `canCreate` and it is missing. Returns false when
    /// the key is missing and not to be created, is more than kMaxKeyDepth
    /// levels deep, or the hive does not grant the rights, or the creation
    /// fails; no key is open then, so values read as missing. Throws only as
    /// KeyExists does.
    bool OpenKey(const std::string& key, bool canCreate);

    /// True when the named value exists in the open key (any type); false when
    /// no key is open.
    bool ValueExists(const std::string& name);

    /// The value as text: REG_SZ as is, REG_EXPAND_SZ unexpanded; empty text
    /// when the value is missing or no key is open. Throws ERegistryException
    /// "Invalid data type for '<name>'" for any other type.
    std::string ReadString(const std::string& name);

    /// Stores `value` as REG_SZ, replacing the file atomically (the key is
    /// created again if another writer removed it meanwhile). Throws
    /// ERegistryException "Failed to set data for '<name>'" when no key is
    /// open, the object lacks KEY_SET_VALUE, the name or text is not storable
    /// (not UTF-8, or a name with CR, LF or NUL) or the hive cannot be written;
    /// nothing is stored then.
    void WriteString(const std::string& name, const std::string& value);

    /// Stores several REG_SZ values of the open key in one replacement of the
    /// file, so that a crash leaves all of them or none. Throws
    /// ERegistryException "Failed to set data for '<name>'" naming the first
    /// value that cannot be stored, or the first of all when the hive cannot
    /// be written; nothing is stored then.
    void WriteStrings(const std::vector<std::pair<std::string, std::string>>& values);

    void CloseKey();

private:
    REGSAM access_;
    HKEY rootKey_ = HKEY::HKEY_LOCAL_MACHINE;
    std::optional<std::string> currentKey_; // normalised path of the open key
};
