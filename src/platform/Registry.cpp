/*
 * Gives the registry calls a hive file that is read afresh on every call and changed through
 * UpdateHiveFile callbacks, so a TRegistry holds only its rights and the normalised path of its
 * open key. OpenKey must succeed before ValueExists, ReadString and the writes find anything;
 * CloseKey, or a failed OpenKey, makes them act as if no key exists.
 */
#include "Registry.h"

#include "Exceptions.h"
#include "HiveFile.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace {

// Every right that changes the key or its values.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /* KEY_CREATE_LINK */
    | 0x10000 /* DELETE */ | 0x40000 /* WRITE_DAC */ | 0x80000 /* WRITE_OWNER */;

struct LoadedHive {
    HiveFileState state;
    Hive hive;
};

// The file read afresh, keeping only what the call needs.
LoadedHive Load(const std::string& path, const HiveSelection& keep)
{
    HiveFileContents contents;
    try {
        contents = ReadHiveFile(path);
    } catch (const HiveIoError& e) {
        // I/O failures reach callers as ERegistryException with the same message.
        throw ERegistryException(e.what());
    }
    // A file that is not Present yields an empty hive, so callers that must tell an unreadable
    // file from a missing one check the state themselves.
    if (contents.state != HiveFileState::Present)
        return {contents.state, {}};
    return {HiveFileState::Present, ParseHive(contents.Bytes(), path, keep)};
}

std::string NonEmptyEnv(const char* name)
{
    // An unset variable and one set to the empty string both come back empty, so callers treat
    // them alike.
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::string HivePath()
{
    if (std::string path = NonEmptyEnv("VELKARAN_HKLM"); !path.empty())
        return path;
    std::string base = NonEmptyEnv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored: with XDG_CONFIG_HOME="cfg" the path falls
    // back to $HOME/.config.
    if (!base.starts_with('/')) {
        std::string home = NonEmptyEnv("HOME");
        // With HOME unset or empty the password entry of the real user id is used; if that fails
        // too, home stays empty and the base becomes "/.config".
        if (home.empty())
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
                home = pw->pw_dir;
        base = home + "/.config";
    }
    // Trailing slashes go so that the join adds exactly one: "/home/u/.config//" becomes
    // "/home/u/.config"; the size check keeps a lone "/".
    while (base.size() > 1 && base.ends_with('/'))
        base.pop_back();
    return base + "/velkaran/HKEY_LOCAL_MACHINE.reg";
}

TRegistry::TRegistry(REGSAM access) : access_(access) {}

TRegistry::~TRegistry() = default;

bool TRegistry::KeyExists(const std::string& key)
{
    const std::string path = NormalizeKeyPath(key);
    LoadedHive loaded = Load(HivePath(), {path, std::nullopt});
    if (loaded.state == HiveFileState::Unreadable)
        return false;
    return path.empty() || loaded.hive.FindKey(path) != nullptr; // the root always exists
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    // Closing first means every false return below leaves no key open.
    CloseKey();
    const std::string path = NormalizeKeyPath(key);
    if (!IsStorableName(path) || KeyPathDepth(path) > kMaxKeyDepth)
        return false;
    const std::string file = HivePath();
    LoadedHive loaded = Load(file, {path, std::nullopt});
    if (loaded.state == HiveFileState::Unreadable)
        return false;
    // Any write-type right in access_ needs a writable file, even when the key is only opened and
    // never written.
    if ((access_ & kWriteRights) && !HiveFileWritable(file))
        return false;
    if (path.empty() || loaded.hive.FindKey(path)) {
        currentKey_ = path;
        return true;
    }
    if (!canCreate)
        return false;
    try {
        // The callback sees the hive as UpdateHiveFile reads it again, which may differ from the
        // copy loaded above; it returns false when another writer created the key meanwhile, since
        // it changed nothing.
        UpdateHiveFile(file, [&path](Hive& hive) {
            if (hive.FindKey(path))
                return false;
            hive.CreateKey(path);
            return true;
        });
    } catch (const HiveIoError&) {
        // A failed creation is reported as false rather than thrown, and currentKey_ stays empty.
        return false;
    }
    currentKey_ = path;
    return true;
}

bool TRegistry::ValueExists(const std::string& name)
{
    if (!currentKey_)
        return false;
    LoadedHive loaded = Load(HivePath(), {*currentKey_, name});
    // The file's state is not checked here: for a missing or unreadable file the lookup runs on
    // the empty hive Load returns.
    const RegKey* key = loaded.hive.FindKey(*currentKey_);
    return key && key->FindValue(name);
}

std::string TRegistry::ReadString(const std::string& name)
{
    if (!currentKey_)
        return {};
    LoadedHive loaded = Load(HivePath(), {*currentKey_, name});
    const RegKey* key = loaded.hive.FindKey(*currentKey_);
    const RegValue* value = key ? key->FindValue(name) : nullptr;
    if (!value)
        return {};
    if (value->type != RegType::Sz && value->type != RegType::ExpandSz)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return value->Text();
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    WriteStrings({{name, value}});
}

void TRegistry::WriteStrings(const std::vector<std::pair<std::string, std::string>>& values)
{
    if (values.empty())
        return;
    const auto failed = [](const std::string& name) { return ERegistryException("Failed to set data for '" + name + "'"); };
    if (!currentKey_ || !(access_ & KEY_SET_VALUE))
        throw failed(values.front().first);
    // Every pair is checked before the file is touched, so a bad third name of three throws naming
    // it and stores none of them.
    for (const auto& [name, value] : values) {
        if (!IsStorableName(name) || !IsValidUtf8(value))
            throw failed(name);
    }
    try {
        UpdateHiveFile(HivePath(), [&](Hive& hive) {
            RegKey& key = hive.CreateKey(*currentKey_);
            for (const auto& [name, value] : values)
                key.SetValue(RegValue::Sz(name, value));
            return true;
        });
    } catch (const HiveIoError&) {
        // An I/O failure names the first value of the batch, whichever value it concerned.
        throw failed(values.front().first);
    }
}

void TRegistry::CloseKey()
{
    currentKey_.reset();
}
