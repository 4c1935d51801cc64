// The registry over its hive file: format, names, failures and crash safety.

#include "Exceptions.h"
#include "HiveFile.h"
#include "Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Key paths end in a backslash, yet the saved section shows no trailing one, so the registry
// normalises the separator before it writes.
const std::string kPortKey = "Software\\rq48Config\\Port\\";
const std::string kMySqlKey = "Software\\rq48Config\\rq48MySqlConfig\\";
// The header and blank line that open every saved hive; the tests build each expected file as
// kHeader followed by its sections.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string instead of
// an error.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates the file, writes the bytes, then sets the mode explicitly so the result does not
// depend on the process umask (0600 unless stated).
void Spit(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0600))
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, mode);
}

// Keeps the permission bits with setuid, setgid and sticky (07777) but drops the file type; a
// failed stat is reported as a test failure, and the zeroed struct then yields 0.
unsigned Mode(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Fixtures are read from the registry subdirectory under VK_FIXTURES.
std::string Fixture(const std::string& name)
{
    return Slurp(fs::path(VK_FIXTURES) / "registry" / name);
}

/// A key path of `levels` levels: Software\Deep\a\a...
std::string DeepPath(std::size_t levels, const std::string& separator = "\\")
{
    // Software and Deep are already two levels, so the loop starts at 2: levels 4 gives
    // Software\Deep\a\a, and a doubled separator gives the same levels spelled with "\\\\" between
    // them.
    std::string path = "Software" + separator + "Deep";
    for (std::size_t i = 2; i < levels; ++i)
        path += separator + "a";
    return path;
}

// Counts '[' characters as section headers, which holds only while no name or value in the
// compared file contains '['.
std::size_t Sections(const std::string& file)
{
    return static_cast<std::size_t>(std::count(file.begin(), file.end(), '['));
}

/// Writes one value through a fresh registry object, as the windows do.
void Store(const std::string& key, const std::string& name, const std::string& value)
{
    // The result of OpenKey is not checked; if it fails, WriteString throws ERegistryException, as
    // the tests below expect.
    TRegistry reg(KEY_ALL_ACCESS);
    reg.OpenKey(key, true);
    reg.WriteString(name, value);
}

std::string Load(const std::string& key, const std::string& name)
{
    // A missing key or value reads as an empty string rather than throwing, so Load gives "" in
    // both cases.
    TRegistry reg(KEY_ALL_ACCESS);
    reg.OpenKey(key, false);
    return reg.ReadString(name);
}

// Returns the message of the ERegistryException that call throws, or a marker text when nothing is
// thrown so that a comparison fails visibly; other exception types propagate.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ERegistryException& e) {
        return e.Message();
    }
    return "(no ERegistryException)";
}

// status is the raw waitpid status, decoded with WIFEXITED or WIFSIGNALED; output is whatever the
// child wrote into the pipe.
struct ChildResult {
    int status = 0;
    std::string output;
};

/// Runs `body` in a forked child (dropped to nobody when we are root and
/// `asNobody`); Wait() returns the text it returned and its exit status.
class Child {
public:
    explicit Child(const std::function<std::string()>& body, bool asNobody = false)
    {
        // The pipe carries the child's result string back to the parent: fds[0] is the read end
        // and fds[1] the write end.
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        // Both processes continue from here; pid_ is 0 only in the child, which runs the body and
        // never returns from this constructor.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // out is written once, and the child leaves with _exit, so the gtest state and static
            // destructors that fork copied are not run a second time.
            std::string out;
            // The group is dropped before the user, because once the uid is no longer root the
            // process can no longer change its group; when not running as root, the body runs as
            // the current user.
            if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                out = "setuid failed";
            else
                try {
                    // Exceptions become text so that a throwing body still reports through the
                    // pipe instead of unwinding into the forked test framework.
                    out = body();
                } catch (const std::exception& e) {
                    out = std::string("exception: ") + e.what();
                }
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent closed its write end just above, so a read sees end-of-file once the child
        // exits.
        fd_ = fds[0];
    }

    // Drains the pipe before reaping: a child whose output exceeds the pipe buffer would otherwise
    // block forever in write while the parent blocks in waitpid. It closes fd_, so it must be
    // called exactly once.
    ChildResult Wait()
    {
        ChildResult result;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            result.output.append(buf, static_cast<std::size_t>(n));
        ::close(fd_);
        ::waitpid(pid_, &result.status, 0);
        return result;
    }

private:
    // pid_ is the forked child's id and fd_ is the read end of the pipe, both set by the
    // constructor.
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Runs one child to completion; tests that need two children alive at once construct Child objects
// directly and wait on each.
ChildResult RunChild(const std::function<std::string()>& body, bool asNobody = false)
{
    return Child(body, asNobody).Wait();
}

// Each test gets a fresh temporary directory and points VELKARAN_HKLM at a hive file inside it
// that does not exist yet, which is where HivePath looks first.
class HiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "vk_registry_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so after it succeeds tmpl holds the real directory
        // name.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        hive_ = dir_ / "HKEY_LOCAL_MACHINE.reg";
        ::setenv("VELKARAN_HKLM", hive_.c_str(), 1);
    }
    // Removing the whole directory also removes link targets, lock files and temporary files made
    // inside it.
    void TearDown() override
    {
        ::unsetenv("VELKARAN_HKLM");
        fs::remove_all(dir_);
    }

    // Lists every entry except the hive and its ".lock" companion, that is, the temporary files a
    // writer left behind.
    std::vector<std::string> StrayFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != hive_ && entry.path().filename() != hive_.filename().string() + ".lock")
                names.push_back(entry.path().filename());
        return names;
    }

    fs::path dir_;
    fs::path hive_;
};

TEST_F(HiveTest, SettingsRoundTripInTheExportFormat)
{
    // Every read on a hive that does not exist reports absence, and none of them may create the
    // file.
    TRegistry probe(KEY_ALL_ACCESS);
    EXPECT_FALSE(probe.KeyExists(kPortKey));
    EXPECT_FALSE(probe.OpenKey(kPortKey, false));
    EXPECT_FALSE(fs::exists(hive_)) << "reading must not create the hive";

    Store(kPortKey, "Port", "5000");
    {
        TRegistry reg(KEY_ALL_ACCESS);
        reg.OpenKey(kMySqlKey, true);
        reg.WriteString("Database", "rq48t");
        // Leading and trailing spaces must survive the round trip unchanged.
        reg.WriteString("HostName", " 127.0.0.1 ");
        reg.WriteString("User", "оператор");
        // A quote and a backslash, stored in the file as \" and \\.
        reg.WriteString("Password", "p\"w\\d");
    }

    // The parents exist without sections of their own.
    EXPECT_EQ(Slurp(hive_), kHeader
                  + "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n"
                    "\"Port\"=\"5000\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\n"
                    "\"Database\"=\"rq48t\"\n"
                    "\"HostName\"=\" 127.0.0.1 \"\n"
                    "\"User\"=\"оператор\"\n"
                    "\"Password\"=\"p\\\"w\\\\d\"\n\n");

    // Software\rq48Config has no section of its own, yet it exists as the parent of the two
    // written keys.
    TRegistry reg(KEY_ALL_ACCESS);
    EXPECT_TRUE(reg.KeyExists(kPortKey));
    EXPECT_TRUE(reg.KeyExists("Software\\rq48Config"));
    ASSERT_TRUE(reg.OpenKey(kMySqlKey, false));
    EXPECT_EQ(reg.ReadString("HostName"), " 127.0.0.1 ");
    EXPECT_EQ(reg.ReadString("User"), "оператор");
    EXPECT_EQ(reg.ReadString("Password"), "p\"w\\d");
    // Port belongs to the other key, so it is not visible under the open MySql key.
    EXPECT_FALSE(reg.ValueExists("Port"));
    EXPECT_EQ(reg.ReadString("Port"), "");
    // With no key open, value lookups report absent and reads give an empty string instead of
    // throwing.
    reg.CloseKey();
    EXPECT_FALSE(reg.ValueExists("Database"));
    EXPECT_EQ(reg.ReadString("Database"), "");
}

struct TextCase {
    const char* label;
    std::string text;
    // Matched after a newline, so the text must start a line.
    const char* storedAs; // start of the value's line in the file
};

// gtest prints the label in failure messages instead of dumping the parameter's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class TextRoundTrip : public HiveTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextRoundTrip, ReadsBackWhatWasWritten)
{
    Store(kPortKey, "V", GetParam().text);
    EXPECT_EQ(Load(kPortKey, "V"), GetParam().text);
    // Only the value's line is searched for, because the header and section around it are checked
    // elsewhere.
    EXPECT_NE(Slurp(hive_).find(std::string("\n") + GetParam().storedAs), std::string::npos) << Slurp(hive_);
}

// For line_breaks, "a\r\nb" becomes the UTF-16LE units 61 00, 0d 00, 0a 00, 62 00, followed by a
// terminating 00 00.
INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTrip,
    ::testing::Values(
        TextCase{"empty", "", "\"V\"=\"\"\n"},
        TextCase{"escapes", "C:\\dir\\\"q\"\\", "\"V\"=\"C:\\\\dir\\\\\\\"q\\\"\\\\\"\n"},
        TextCase{"russian", "Настройки MySql", "\"V\"=\"Настройки MySql\"\n"},
        TextCase{"outside_bmp", "\xF0\x9F\x93\xA1 tab\t", "\"V\"=\"\xF0\x9F\x93\xA1 tab\t\"\n"},
        // Line breaks cannot stand in a quoted line: kept as UTF-16 bytes.
        TextCase{"line_breaks", "a\r\nb", "\"V\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n"}),
    [](const auto& info) { return std::string(info.param.label); });

struct TypeCase {
    const char* name;
    // nullopt means ReadString must throw "Invalid data type" for this name.
    std::optional<std::string> text; // nullopt: not a text type
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class ValueTypes : public HiveTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ValueTypes, OnlyTextTypesReadAsText)
{
    // The fixture holds one value of each kind under the Port key; ValueExists is true for every
    // kind, and only ReadString checks the type.
    Spit(hive_, Fixture("types.reg"));
    TRegistry reg(KEY_ALL_ACCESS);
    ASSERT_TRUE(reg.OpenKey(kPortKey, false));
    EXPECT_TRUE(reg.ValueExists(GetParam().name));
    if (GetParam().text)
        EXPECT_EQ(reg.ReadString(GetParam().name), *GetParam().text);
    else
        EXPECT_EQ(ErrorOf([&] { reg.ReadString(GetParam().name); }),
                  std::string("Invalid data type for '") + GetParam().name + "'");
}

// The empty name is the key's default value; the name generator maps it to "Default" because a
// gtest parameter name cannot be empty. In this fixture, Port is not a text value.
INSTANTIATE_TEST_SUITE_P(Types, ValueTypes,
    ::testing::Values(TypeCase{"", "default"}, TypeCase{"Sz", "5000"},
                      TypeCase{"Expand", "%PORT%"}, // not expanded
                      TypeCase{"SzAsHex", "50\n"}, TypeCase{"Port", std::nullopt},
                      TypeCase{"Binary", std::nullopt}, TypeCase{"Qword", std::nullopt},
                      TypeCase{"Multi", std::nullopt}, TypeCase{"None", std::nullopt}),
    [](const auto& info) { return *info.param.name ? std::string(info.param.name) : std::string("Default"); });

TEST_F(HiveTest, RewriteKeepsEveryOtherValueByteForByte)
{
    const std::string before = Fixture("types.reg");
    Spit(hive_, before);
    // Adding a new key must reproduce the fixture unchanged, followed by the new section, so
    // values that cannot be read as text are still saved exactly as they were read.
    Store(kMySqlKey, "Database", "rq48t");
    EXPECT_EQ(Slurp(hive_), before
                  + "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\n"
                    "\"Database\"=\"rq48t\"\n\n");
}

TEST_F(HiveTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    Store(kPortKey, "Port", "5000");
    // The upper-case path and name match the existing key and value: the value is replaced, but
    // the file keeps the first spelling.
    Store("SOFTWARE\\RQ48CONFIG\\PORT", "PORT", "6000");
    // A new key under an existing parent keeps the spelling it was first given, Cyrillic included.
    Store("software\\rq48config\\Новый\\", "Значение", "1");

    EXPECT_EQ(Slurp(hive_), kHeader
                  + "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n"
                    "\"Port\"=\"6000\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Новый]\n"
                    "\"Значение\"=\"1\"\n\n");
    TRegistry reg(KEY_ALL_ACCESS);
    // Leading and trailing backslashes are ignored, and Cyrillic folds like Latin.
    EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\RQ48CONFIG\\НОВЫЙ\\"));
    ASSERT_TRUE(reg.OpenKey("software\\rq48config\\новый", false));
    EXPECT_TRUE(reg.ValueExists("ЗНАЧЕНИЕ"));
    EXPECT_EQ(reg.ReadString("значение"), "1");
}

struct FoldCase {
    const char* label;
    std::string a, b;
    // Whether SameName must treat a and b as one name.
    bool same;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.label; }

class CaseFolding : public HiveTest, public ::testing::WithParamInterface<FoldCase> {};

// Through the file both ways round: the key's index, the value's index and
// the selection that a read keeps.
TEST_P(CaseFolding, NamesAreOneExactlyWhenTheyFoldAlike)
{
    const FoldCase& c = GetParam();
    // Checked in both orders, because matching must be symmetric.
    EXPECT_EQ(SameName(c.a, c.b), c.same);
    EXPECT_EQ(SameName(c.b, c.a), c.same);

    // If the names fold alike, the second Store overwrites the first inside one section, giving 1
    // section; otherwise there are two keys and the first still reads "1". Software itself gets no
    // section.
    Store("Software\\" + c.a, c.a, "1");
    EXPECT_EQ(Load("Software\\" + c.b, c.b), c.same ? "1" : "");
    Store("Software\\" + c.b, c.b, "2");
    EXPECT_EQ(Load("Software\\" + c.a, c.a), c.same ? "2" : "1");
    EXPECT_EQ(Sections(Slurp(hive_)), c.same ? 1u : 2u) << Slurp(hive_);
}

// ß and ss are joined only by full case folding, and İ and ı only by Turkic rules, so their false
// results pin a simple, locale-free folding; і and i, or е and ё, are different letters.
INSTANTIATE_TEST_SUITE_P(Pairs, CaseFolding,
    ::testing::Values(
        FoldCase{"latin", "PORT Xyz", "port xYZ", true},
        FoldCase{"latin1", "ÀÉÎÕÜÞÆ", "àéîõüþæ", true},
        FoldCase{"russian", "ПРИЁМ", "приём", true},
        FoldCase{"ukrainian_belarusian", "ҐАНОК ЄІЇЎ", "ґанок єіїў", true},
        FoldCase{"serbian_macedonian", "ЂЉЊЋЏЅЈЃЌ", "ђљњћџѕјѓќ", true},
        FoldCase{"greek", "ΩΣΛΑΔ", "ωσλαδ", true},
        FoldCase{"greek_final_sigma", "ΟΔΟΣ", "οδος", true},
        // Folding changes the UTF-8 length: 1 byte against 3.
        FoldCase{"kelvin_sign", "k", "\u212A", true},
        FoldCase{"cyrillic_i_is_not_latin_i", "і", "i", false},
        FoldCase{"ye_is_not_yo", "е", "ё", false},
        FoldCase{"sharp_s_is_not_ss", "ß", "ss", false},
        FoldCase{"dotted_capital_i_is_not_i", "İ", "i", false},
        FoldCase{"dotless_i_is_not_capital_i", "ı", "I", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Keys as deep as the registry allows are kept as they stand: their parents
// exist but get no section, so a save writes what the file held and the
// program's own keys, at any depth.
TEST_F(HiveTest, DeepKeysSaveAsTheyStand)
{
    // One key at exactly kMaxKeyDepth levels, with its value.
    const std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\" + DeepPath(kMaxKeyDepth) + "]\n\"V\"=\"1\"\n\n";
    Spit(hive_, file);
    EXPECT_EQ(Load(DeepPath(kMaxKeyDepth), "v"), "1");
    // The parent one level up exists even though it has no section.
    EXPECT_TRUE(TRegistry().KeyExists(DeepPath(kMaxKeyDepth - 1)));

    Store(kPortKey, "Port", "5000");
    const std::string port = "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n\"Port\"=\"5000\"\n\n";
    // Saving after adding Port writes the deep section unchanged, followed by the new one.
    EXPECT_EQ(Slurp(hive_), file + port);

    TRegistry tooDeep(KEY_ALL_ACCESS);
    // Creating a key one level past the limit fails; the later write throws and leaves the file
    // unchanged.
    EXPECT_FALSE(tooDeep.OpenKey(DeepPath(kMaxKeyDepth + 1), true));
    EXPECT_EQ(ErrorOf([&] { tooDeep.WriteString("W", "2"); }), "Failed to set data for 'W'");
    EXPECT_EQ(Slurp(hive_), file + port);

    // A sibling beside the deepest key is still within the limit; it is then read back under the
    // upper-case spelling B.
    Store(DeepPath(kMaxKeyDepth - 1) + "\\b", "W", "2");
    EXPECT_EQ(Load(DeepPath(kMaxKeyDepth - 1) + "\\B", "W"), "2");
    // Three sections: the deep key, Port and the new b.
    EXPECT_EQ(Sections(Slurp(hive_)), 3u);
}

struct DepthCase {
    const char* label;
    std::string path;
    bool valid;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.label; }

// Not a HiveTest: ParseHive works on bytes in memory, so no file or environment is needed.
class KeyDepth : public ::testing::TestWithParam<DepthCase> {};

// Levels are counted as the path stands once normalised.
TEST_P(KeyDepth, DeeperThanTheLimitIsAnErrorOnItsLine)
{
    const std::string bytes = kHeader + "[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\" + GetParam().path + "]\n";
    if (GetParam().valid) {
        // Only the two sections are listed; the implied parents between them are not counted.
        EXPECT_EQ(ParseHive(bytes).Keys().size(), 2u);
    } else {
        // The second argument is the file name shown in the message.
        EXPECT_EQ(ErrorOf([&] { ParseHive(bytes, "deep.reg"); }),
                  "Registry file 'deep.reg' is not valid (line 5: the key path is more than 512 levels deep); "
                  "it was left unchanged");
    }
}

// Doubled, leading and trailing backslashes collapse, so the doubled path at the limit is still
// valid; 16000 levels must be refused with the same message.
INSTANTIATE_TEST_SUITE_P(Paths, KeyDepth,
    ::testing::Values(
        DepthCase{"at_the_limit", DeepPath(kMaxKeyDepth), true},
        DepthCase{"at_the_limit_with_doubled_backslashes", "\\" + DeepPath(kMaxKeyDepth, "\\\\") + "\\", true},
        DepthCase{"one_level_more", DeepPath(kMaxKeyDepth + 1), false},
        DepthCase{"one_level_more_with_doubled_backslashes", DeepPath(kMaxKeyDepth + 1, "\\\\"), false},
        DepthCase{"16000_levels", DeepPath(16000), false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HiveTest, ReadsARegistryEditorExportInUtf16AndRewritesItAsUtf8)
{
    Spit(hive_, Fixture("regedit_export_utf16.reg"));
    {
        TRegistry reg(KEY_ALL_ACCESS);
        ASSERT_TRUE(reg.KeyExists(kMySqlKey));
        ASSERT_TRUE(reg.OpenKey(kMySqlKey, false));
        EXPECT_EQ(reg.ReadString("User"), "оператор");
        EXPECT_EQ(reg.ReadString("Password"), "p\"a\\ss");
        EXPECT_EQ(reg.ReadString("LogDir"), "%ProgramData%\\Velkaran\\журнал приёма");
        // Timeout is not a text value in this export.
        EXPECT_EQ(ErrorOf([&] { reg.ReadString("Timeout"); }), "Invalid data type for 'Timeout'");
        // The write makes the registry save the converted file.
        reg.WriteString("Database", "новая");
    }
    // The same keys and lines, in UTF-8 without a byte-order mark and with LF
    // line ends: nothing added, not even the implied SOFTWARE.
    EXPECT_EQ(Slurp(hive_), Fixture("regedit_export_saved.reg"));
    EXPECT_EQ(Load(kMySqlKey, "LogDir"), "%ProgramData%\\Velkaran\\журнал приёма");
    EXPECT_EQ(Load(kMySqlKey, "Password"), "p\"a\\ss");
}

// Repeated sections merge into one key (the last value wins, the first name
// keeps its case and place) and keys are written below their parents, as a
// lookup through the index must see them too.
TEST_F(HiveTest, RepeatedSectionsMergeAndKeysGoBelowTheirParents)
{
    // B appears twice, the second time as SOFTWARE\b with a lower-case x, and Sub\Deep names a Sub
    // that has no section, so Sub exists only as an implied parent.
    Spit(hive_, kHeader
             + "[HKEY_LOCAL_MACHINE\\Software\\B]\n\"X\"=\"1\"\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Port\"=\"1\"\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\b]\n\"x\"=\"2\"\n\"Y\"=\"3\"\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\A\\Sub\\Deep]\n");
    TRegistry reg(KEY_ALL_ACCESS);
    EXPECT_TRUE(reg.KeyExists("software\\a\\SUB"));
    ASSERT_TRUE(reg.OpenKey("Software\\b", false));
    // The later section's x replaces X, and the read matches it case-insensitively.
    EXPECT_EQ(reg.ReadString("X"), "2");
    EXPECT_EQ(reg.ReadString("y"), "3");
    ASSERT_TRUE(reg.OpenKey("Software\\A", false));
    EXPECT_FALSE(reg.ValueExists("Y"));

    // PORT updates the existing value under its first spelling, Port.
    reg.WriteString("PORT", "9");
    // Merged B first with both values, then A, then Deep written with an empty body; no section
    // appears for Sub.
    EXPECT_EQ(Slurp(hive_), kHeader
                  + "[HKEY_LOCAL_MACHINE\\Software\\B]\n\"X\"=\"2\"\n\"Y\"=\"3\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Port\"=\"9\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\A\\Sub\\Deep]\n\n");
}

struct LinkCase {
    const char* label;
    // Makes the links from `link` and returns the file they lead to.
    fs::path (*make)(const fs::path& dir, const fs::path& link);
    // false means the link dangles until the first write creates its target.
    bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class LinkedHive : public HiveTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedHive, SaveReplacesTheFileTheLinkLeadsTo)
{
    const fs::path target = GetParam().make(dir_, hive_);
    if (GetParam().targetExists) {
        // Mode 0644 is given here so the check below can show that the save resets the file to
        // 0600.
        Spit(target, kHeader + "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n\"Port\"=\"5000\"\n\n", fs::perms(0644));
        EXPECT_EQ(Load(kPortKey, "Port"), "5000");
    }
    Store(kPortKey, "Port", "6000");

    // hive_ must still be a symlink: the save replaced the file it leads to, not the link.
    EXPECT_TRUE(fs::is_symlink(hive_)) << "the link was replaced";
    EXPECT_EQ(Load(kPortKey, "Port"), "6000");
    EXPECT_NE(Slurp(target).find("\"Port\"=\"6000\""), std::string::npos) << Slurp(target);
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_TRUE(fs::exists(target.string() + ".lock")) << "the lock belongs beside the file itself";
    // No temporary file may be left in either the link's directory or the target's.
    for (const fs::path& dir : {dir_, target.parent_path()})
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedHive,
    ::testing::Values(
        LinkCase{"absolute_into_another_directory",
                 [](const fs::path& dir, const fs::path& link) {
                     fs::create_directory(dir / "real");
                     fs::create_symlink(dir / "real" / "hklm.reg", link);
                     return dir / "real" / "hklm.reg";
                 }, true},
        LinkCase{"relative",
                 [](const fs::path& dir, const fs::path& link) {
                     fs::create_directory(dir / "real");
                     // A relative link resolves against the directory holding the link, dir_.
                     fs::create_symlink("real/hklm.reg", link);
                     return dir / "real" / "hklm.reg";
                 }, true},
        LinkCase{"chain_of_two",
                 [](const fs::path& dir, const fs::path& link) {
                     // The middle link is relative to a, and the hive link to it is absolute; both
                     // lead to a/b/hklm.reg.
                     fs::create_directories(dir / "a" / "b");
                     fs::create_symlink("b/hklm.reg", dir / "a" / "middle.reg");
                     fs::create_symlink(dir / "a" / "middle.reg", link);
                     return dir / "a" / "b" / "hklm.reg";
                 }, true},
        LinkCase{"to_a_file_not_made_yet",
                 [](const fs::path& dir, const fs::path& link) {
                     // Same layout as the absolute case, but Spit is skipped, so the first write
                     // creates the target through the link.
                     fs::create_directory(dir / "real");
                     fs::create_symlink(dir / "real" / "hklm.reg", link);
                     return dir / "real" / "hklm.reg";
                 }, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct SpecialCase {
    const char* label;
    void (*make)(const fs::path& hive);
};

// The Port key's section line, shared by the sparse and corrupt hives.
const std::string kPortSection = "[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\n";

/// A valid hive followed by a hole up to `size` bytes: the file takes no room,
/// and a read of it would fail on the first NUL byte (line 5).
void SparseHive(const fs::path& hive, std::uintmax_t size)
{
    Spit(hive, kHeader + kPortSection + "\"Port\"=\"5000\"\n");
    fs::resize_file(hive, size);
}

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.label; }

class SpecialHiveFile : public HiveTest, public ::testing::WithParamInterface<SpecialCase> {};

// A FIFO would block an open() until a writer comes; the child's alarm turns
// such a hang into a failure.
TEST_P(SpecialHiveFile, IsUnreadableWithoutBlocking)
{
    GetParam().make(hive_);
    // lstat records the entry itself, not a link's target, so the comparison below sees any
    // replacement of the hive entry.
    struct stat before {};
    ASSERT_EQ(::lstat(hive_.c_str(), &before), 0);
    // alarm's default action kills a child that blocks, which WIFEXITED then reports as false.
    const ChildResult result = RunChild([] {
        ::alarm(10);
        TRegistry reg(KEY_ALL_ACCESS);
        std::ostringstream out;
        // Bools stream as 0 or 1: KeyExists and both OpenKey calls give 0, ReadString gives an
        // empty string, and the write throws.
        out << reg.KeyExists(kPortKey) << reg.OpenKey(kPortKey, false) << reg.OpenKey(kPortKey, true) << '['
            << reg.ReadString("Port") << "] " << ErrorOf([&] { reg.WriteString("Port", "6000"); });
        return out.str();
    });
    EXPECT_TRUE(WIFEXITED(result.status)) << "the child hung or crashed: " << result.status;
    EXPECT_EQ(result.output, "000[] Failed to set data for 'Port'");
    struct stat after {};
    ASSERT_EQ(::lstat(hive_.c_str(), &after), 0);
    // An unchanged inode, mode, size and modification time show the entry was neither renamed over
    // nor written.
    EXPECT_EQ(std::tie(after.st_ino, after.st_mode, after.st_size, after.st_mtim.tv_sec, after.st_mtim.tv_nsec),
              std::tie(before.st_ino, before.st_mode, before.st_size, before.st_mtim.tv_sec, before.st_mtim.tv_nsec))
        << "the file was replaced or changed";
    // The device link must not lead to a lock file beside /dev/null.
    EXPECT_FALSE(fs::exists("/dev/null.lock"));
}

// The 2 GiB case is std::uintmax_t(2) << 30 bytes; as a sparse file it takes no room.
INSTANTIATE_TEST_SUITE_P(Kinds, SpecialHiveFile,
    ::testing::Values(
        SpecialCase{"fifo", [](const fs::path& hive) { ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0); }},
        SpecialCase{"link_to_a_device", [](const fs::path& hive) { fs::create_symlink("/dev/null", hive); }},
        SpecialCase{"directory", [](const fs::path& hive) { fs::create_directory(hive); }},
        // Refused by its size: were it read, its NUL bytes would be an error.
        SpecialCase{"one_byte_over_64_mib", [](const fs::path& hive) { SparseHive(hive, kMaxHiveFileBytes + 1); }},
        SpecialCase{"2_gib", [](const fs::path& hive) { SparseHive(hive, std::uintmax_t(2) << 30); }}),
    [](const auto& info) { return std::string(info.param.label); });

// A file of exactly the bound is read and judged on what it holds.
TEST_F(HiveTest, FileOfTheSizeBoundIsRead)
{
    SparseHive(hive_, kMaxHiveFileBytes);
    EXPECT_TRUE(ErrorOf([] { TRegistry().KeyExists(kPortKey); }).ends_with("(line 5: NUL byte (UTF-16 text needs a byte-order mark)); it was left unchanged"))
        << ErrorOf([] { TRegistry().KeyExists(kPortKey); });
}

struct CorruptCase {
    const char* label;
    std::string bytes;
    const char* fault; // expected in the message
};

// Puts a zero byte after each character: the little-endian UTF-16 form of ASCII text, with no
// byte-order mark. Correct only for ASCII input.
std::string Utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.label; }

class CorruptHive : public HiveTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptHive, IsRefusedWithItsLineAndNeverRewritten)
{
    // The writer opens its key while the file is still valid, so its calls below show that an
    // already open key rereads the file too.
    Store(kPortKey, "Port", "5000");
    TRegistry writer(KEY_ALL_ACCESS);
    ASSERT_TRUE(writer.OpenKey(kPortKey, false));

    const std::string bytes = GetParam().bytes;
    Spit(hive_, bytes);
    const std::string expected = "Registry file '" + hive_.string() + "' is not valid (" + GetParam().fault;

    TRegistry reg(KEY_ALL_ACCESS);
    // Every call, reads included, throws with the file name and the fault; only the start of the
    // message is compared.
    EXPECT_TRUE(ErrorOf([&] { reg.KeyExists(kPortKey); }).starts_with(expected))
        << ErrorOf([&] { reg.KeyExists(kPortKey); });
    EXPECT_TRUE(ErrorOf([&] { reg.OpenKey(kMySqlKey, true); }).starts_with(expected));
    EXPECT_TRUE(ErrorOf([&] { writer.ValueExists("Port"); }).starts_with(expected));
    EXPECT_TRUE(ErrorOf([&] { writer.WriteString("Port", "6000"); }).starts_with(expected));

    // The refused file stays byte for byte as it was, and no temporary file is left.
    EXPECT_EQ(Slurp(hive_), bytes);
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, CorruptHive,
    ::testing::Values(
        CorruptCase{"empty_file", "", "line 1: the file is empty"},
        CorruptCase{"no_header", kPortSection + "\"Port\"=\"5000\"\n", "line 1: expected the header"},
        CorruptCase{"old_format", "REGEDIT4\n\n" + kPortSection, "line 1: expected the header"},
        CorruptCase{"cut_in_a_key_name", kHeader + "[HKEY_LOCAL_MACHINE\\Software\\rq4", "line 3: the key name has no closing ']'"},
        CorruptCase{"cut_in_a_string", kHeader + kPortSection + "\"Port\"=\"50", "line 4: a string has no closing quote"},
        CorruptCase{"bare_backslash", kHeader + kPortSection + "\"Dir\"=\"C:\\Temp\"\n", "line 4: unknown escape \\T"},
        CorruptCase{"value_before_key", kHeader + "\"Port\"=\"5000\"\n", "line 3: a value before the first [key]"},
        CorruptCase{"other_root", kHeader + "[HKEY_CURRENT_USER\\Software]\n", "line 3: only keys under HKEY_LOCAL_MACHINE"},
        CorruptCase{"key_deletion", kHeader + "[-HKEY_LOCAL_MACHINE\\Software]\n", "line 3: key deletions"},
        CorruptCase{"key_path_too_deep", kHeader + "[HKEY_LOCAL_MACHINE\\" + DeepPath(kMaxKeyDepth + 1) + "]\n",
                    "line 3: the key path is more than 512 levels deep"},
        CorruptCase{"long_dword", kHeader + kPortSection + "\"Port\"=dword:000013880\n", "line 4: dword: needs 1 to 8"},
        CorruptCase{"bad_hex_byte", kHeader + kPortSection + "\"B\"=hex:01,0g\n", "line 4: hex data must be bytes"},
        CorruptCase{"hex_past_end", kHeader + kPortSection + "\"B\"=hex:01,\\", "line 4: hex data continues past the end"},
        CorruptCase{"unquoted_line", kHeader + kPortSection + "Port=5000\n", "line 4: expected a [key] or"},
        CorruptCase{"invalid_utf8", kHeader + kPortSection + "\"Port\"=\"\xC0\xAF\"\n", "line 4: invalid UTF-8"},
        CorruptCase{"utf16_without_bom", Utf16le("Windows Registry Editor Version 5.00\r\n"), "line 1: NUL byte"},
        CorruptCase{"utf16_odd_length", "\xFF\xFE" + Utf16le("Windows Registry Editor Version 5.00\r\n\r\n") + "[",
                    "line 3: UTF-16 text ends in the middle of a character"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HiveTest, FileIsKeptPrivateOnCreateAndOnEveryRewrite)
{
    // With umask 0, every mode observed below comes only from what the registry sets.
    const mode_t oldMask = ::umask(0);
    // None of these directories exists yet; the write creates them, and the innermost one gets
    // mode 0700.
    const fs::path nested = dir_ / "new" / "velkaran" / "HKEY_LOCAL_MACHINE.reg";
    ::setenv("VELKARAN_HKLM", nested.c_str(), 1);
    Store(kMySqlKey, "Password", "secret");
    EXPECT_EQ(Mode(nested), 0600u);
    EXPECT_EQ(Mode(nested.parent_path()), 0700u);

    ::setenv("VELKARAN_HKLM", hive_.c_str(), 1);
    // An existing 0644 file must be tightened to 0600 when it is rewritten.
    Spit(hive_, Fixture("types.reg"), fs::perms(0644));
    Store(kMySqlKey, "Password", "secret");
    ::umask(oldMask);
    EXPECT_EQ(Mode(hive_), 0600u);
    EXPECT_EQ(Load(kMySqlKey, "Password"), "secret");
}

TEST_F(HiveTest, UnwritableHiveFailsTheWriteAndStoresNothing)
{
    // A parent that is a regular file: neither root nor anyone can create the hive.
    const fs::path blocker = dir_ / "blocker";
    // Creating anything under a regular file fails for every user, root included.
    Spit(blocker, "not a directory");
    ::setenv("VELKARAN_HKLM", (blocker / "HKEY_LOCAL_MACHINE.reg").c_str(), 1);

    TRegistry reg(KEY_ALL_ACCESS);
    // An unreachable hive reads as absent everywhere without throwing; only the write throws, and
    // the blocker stays untouched.
    EXPECT_FALSE(reg.KeyExists(kPortKey));
    EXPECT_FALSE(reg.OpenKey(kPortKey, true));
    EXPECT_FALSE(reg.ValueExists("Port"));
    EXPECT_EQ(reg.ReadString("Port"), "");
    EXPECT_EQ(ErrorOf([&] { reg.WriteString("Port", "5000"); }), "Failed to set data for 'Port'");
    EXPECT_EQ(Slurp(blocker), "not a directory");
}

TEST_F(HiveTest, WriteWithoutAWritableOpenKeyFails)
{
    // No key has been opened, so there is nowhere to write.
    TRegistry none(KEY_ALL_ACCESS);
    EXPECT_EQ(ErrorOf([&] { none.WriteString("Database", "x"); }), "Failed to set data for 'Database'");

    Store(kPortKey, "Port", "5000");
    const std::string before = Slurp(hive_);
    // This access opens and reads the key, but WriteString still fails.
    TRegistry readOnly(KEY_READ_TEST);
    ASSERT_TRUE(readOnly.OpenKey(kPortKey, false));
    EXPECT_EQ(readOnly.ReadString("Port"), "5000");
    EXPECT_EQ(ErrorOf([&] { readOnly.WriteString("Port", "6000"); }), "Failed to set data for 'Port'");

    TRegistry reg(KEY_ALL_ACCESS);
    ASSERT_TRUE(reg.OpenKey(kPortKey, false));
    // A name containing a newline and a value that is not valid UTF-8 are both refused before the
    // file is touched.
    EXPECT_EQ(ErrorOf([&] { reg.WriteString("Bad\nName", "x"); }), "Failed to set data for 'Bad\nName'");
    EXPECT_EQ(ErrorOf([&] { reg.WriteString("Port", "\xFF"); }), "Failed to set data for 'Port'");
    EXPECT_EQ(Slurp(hive_), before);
}

// Rights that root always has are checked as an ordinary user (nobody).
TEST_F(HiveTest, ReadOnlyHivePassesTheKeyTestAndThenReadsAsEmpty)
{
    Store(kPortKey, "Port", "5000");
    const std::string before = Slurp(hive_);
    // The directory is open to all, so only the file's own mode forbids the
    // rename that would replace it.
    fs::permissions(dir_, fs::perms(0777));
    fs::permissions(hive_, fs::perms(0444));

    // In the output, KeyExists gives 1, while every other check gives 0 or empty: even OpenKey
    // without create fails on a read-only file under KEY_ALL_ACCESS, and the write throws. The
    // KEY_READ_TEST reader then gives 1 and 5000.
    const ChildResult readOnly = RunChild([] {
        TRegistry reg(KEY_ALL_ACCESS);
        std::ostringstream out;
        out << reg.KeyExists(kPortKey) << reg.OpenKey(kPortKey, false) << reg.ValueExists("Port") << '['
            << reg.ReadString("Port") << ']' << reg.OpenKey(kPortKey, true) << ' '
            << ErrorOf([&] { reg.WriteString("Port", "6000"); }) << ' ';
        TRegistry reader(KEY_READ_TEST);
        out << reader.OpenKey(kPortKey, false) << reader.ReadString("Port");
        return out.str();
    }, true);
    EXPECT_EQ(readOnly.output, "100[]0 Failed to set data for 'Port' 15000");
    EXPECT_EQ(Slurp(hive_), before);

    // Without read permission, even KeyExists returns false rather than throwing.
    fs::permissions(hive_, fs::perms::none);
    const ChildResult unreadable = RunChild([] {
        TRegistry reg(KEY_ALL_ACCESS);
        return std::to_string(reg.KeyExists(kPortKey)) + std::to_string(reg.OpenKey(kPortKey, true));
    }, true);
    EXPECT_EQ(unreadable.output, "00");
    EXPECT_EQ(Slurp(hive_), before);
}

// A write that dies while the new contents are being written: the file size
// limit stops the child in the middle of its temporary file.
TEST_F(HiveTest, WriteThatDiesHalfwayLeavesTheOldFileWhole)
{
    Store(kPortKey, "Port", "5000");
    const std::string before = Slurp(hive_);
    // Each child optionally ignores SIGXFSZ, turns off core dumps so the kill leaves no core file,
    // and caps file size at 4096 bytes, which a 100000-byte value must exceed.
    auto bigWrite = [](bool ignoreSignal) {
        return [ignoreSignal] {
            if (ignoreSignal)
                std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096}, noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            TRegistry reg(KEY_ALL_ACCESS);
            reg.OpenKey(kPortKey, false);
            return ErrorOf([&] { reg.WriteString("Big", std::string(100000, 'x')); });
        };
    };

    // With the default action, SIGXFSZ kills the child partway through writing its temporary file.
    const ChildResult killed = RunChild(bigWrite(false));
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGXFSZ) << killed.status;
    EXPECT_EQ(Slurp(hive_), before);
    EXPECT_EQ(StrayFiles().size(), 1u) << "the half-written temporary file";
    EXPECT_EQ(Load(kPortKey, "Port"), "5000");

    // With the signal ignored, the oversized write returns an error, and the registry turns it
    // into the usual failure message.
    const ChildResult refused = RunChild(bigWrite(true));
    EXPECT_EQ(refused.output, "Failed to set data for 'Big'");
    EXPECT_EQ(Slurp(hive_), before);
    EXPECT_TRUE(StrayFiles().empty()) << "the next writer removes the killed one's leftover (it may hold the "
                                         "password), and a failed write cleans up its own";

    Store(kPortKey, "Port", "6000");
    EXPECT_EQ(Load(kPortKey, "Port"), "6000");
}

// Each write is a read-modify-write of the whole file; the lock keeps two
// processes from writing back each other's stale copy.
TEST_F(HiveTest, ConcurrentWritersLoseNoUpdate)
{
    Store(kPortKey, "Port", "5000");
    auto writer = [](const std::string& name) {
        return [name] {
            // Each child writes 1 to 50 into its own value and checks before each write that the
            // previous number is still there.
            for (int i = 1; i <= 50; ++i) {
                // Only this process writes `name`, so it must still hold our last write.
                if (i > 1 && Load(kMySqlKey, name) != std::to_string(i - 1))
                    return "lost update before write " + std::to_string(i);
                Store(kMySqlKey, name, std::to_string(i));
            }
            return std::string("done");
        };
    };
    // Both children run at the same time, each rewriting the whole file 50 times.
    Child host(writer("HostName")), user(writer("User"));
    EXPECT_EQ(host.Wait().output, "done");
    EXPECT_EQ(user.Wait().output, "done");
    EXPECT_EQ(Load(kMySqlKey, "HostName"), "50");
    EXPECT_EQ(Load(kMySqlKey, "User"), "50");
    // Port was never written by either child and must keep its value.
    EXPECT_EQ(Load(kPortKey, "Port"), "5000");
}

struct PathCase {
    const char* label;
    // nullptr means the variable is unset.
    const char* hklm;
    const char* xdg;
    const char* expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class HivePathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(HivePathRules, FollowTheEnvironment)
{
    // HOME is fixed to /home/op, and the three variables are saved and restored so later tests
    // keep their environment.
    const char* names[] = {"VELKARAN_HKLM", "XDG_CONFIG_HOME", "HOME"};
    const char* values[] = {GetParam().hklm, GetParam().xdg, "/home/op"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) {
        if (const char* old = std::getenv(names[i]))
            saved[i] = old;
        values[i] ? ::setenv(names[i], values[i], 1) : ::unsetenv(names[i]);
    }
    EXPECT_EQ(HivePath(), GetParam().expected);
    for (int i = 0; i < 3; ++i)
        saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
}

// VELKARAN_HKLM comes before XDG_CONFIG_HOME, which comes before HOME. A trailing slash collapses,
// an empty value counts as unset, and a relative XDG_CONFIG_HOME is ignored.
INSTANTIATE_TEST_SUITE_P(Env, HivePathRules,
    ::testing::Values(
        PathCase{"explicit", "/srv/v/hklm.reg", "/cfg", "/srv/v/hklm.reg"},
        PathCase{"xdg", nullptr, "/cfg/", "/cfg/velkaran/HKEY_LOCAL_MACHINE.reg"},
        PathCase{"home", nullptr, nullptr, "/home/op/.config/velkaran/HKEY_LOCAL_MACHINE.reg"},
        PathCase{"empty_is_unset", "", "", "/home/op/.config/velkaran/HKEY_LOCAL_MACHINE.reg"},
        PathCase{"relative_xdg_ignored", nullptr, "cfg", "/home/op/.config/velkaran/HKEY_LOCAL_MACHINE.reg"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
