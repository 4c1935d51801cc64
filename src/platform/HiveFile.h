#pragma once
// The hive file: the registry editor's export format.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\rq48Config\Port]
//   "Port"="5000"
//
// REG_SZ as "text" (\\ and \" escaped), REG_EXPAND_SZ as hex(2): UTF-16LE bytes,
// REG_DWORD as dword:xxxxxxxx, any other type as hex(N): or hex: bytes.
// Read as UTF-8 or as UTF-16LE with a byte-order mark; written as UTF-8.
// Key and value names compare case-insensitively (ASCII) and keep their case.

#include <cstdint>
#include <string>
#include <vector>

enum class RegType : std::uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7, Qword = 11 };

struct RegValue {
    std::string name;              // "" is the key's default value ("@")
    RegType type = RegType::Sz;
    std::string text;              // Sz and ExpandSz: the text (UTF-8)
    std::vector<std::uint8_t> data; // other types: the raw bytes
};

struct RegKey {
    std::string path; // full path below the root, without "HKEY_LOCAL_MACHINE\", no trailing backslash
    std::vector<RegValue> values;
};

struct Hive {
    std::vector<RegKey> keys; // in file order

    RegKey* FindKey(const std::string& path);
    /// Adds the key and every missing parent; returns the key.
    RegKey& CreateKey(const std::string& path);
};

/// Parses file contents. Throws ERegistryException with the line number and
/// the reason when the text is not a valid hive.
Hive ParseHive(const std::string& bytes);

/// Serialises to UTF-8 text in the export format.
std::string SerializeHive(const Hive& hive);

/// Normalises a key path: backslashes collapsed, leading/trailing ones removed.
std::string NormalizeKeyPath(const std::string& path);
