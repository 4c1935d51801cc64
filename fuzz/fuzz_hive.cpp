// Fuzzes the hive file parser: any bytes either fail with ERegistryException
// or give a hive that serialises, no more than three times as long as the
// bytes, parses again to the same hive, and serialises again to the same text.

#include "Exceptions.h"
#include "HiveFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "fuzz_hive: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool SameHive(const Hive& a, const Hive& b)
{
    const auto keysA = a.Keys(), keysB = b.Keys();
    if (keysA.size() != keysB.size())
        return false;
    for (std::size_t k = 0; k < keysA.size(); ++k) {
        const RegKey& x = keysA[k];
        const RegKey& y = keysB[k];
        if (x.Path() != y.Path() || x.Values().size() != y.Values().size())
            return false;
        for (std::size_t v = 0; v < x.Values().size(); ++v) {
            const RegValue& p = x.Values()[v];
            const RegValue& q = y.Values()[v];
            if (p.name != q.name || p.type != q.type || p.data != q.data)
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    Hive hive;
    try {
        hive = ParseHive(bytes, "fuzz.reg");
    } catch (const ERegistryException& error) {
        if (error.Message().empty())
            Fail("ParseHive refused the input without a message");
        return 0;
    }

    for (const RegKey& key : hive.Keys()) {
        if (key.Path() != NormalizeKeyPath(key.Path()))
            Fail("a parsed key path is not normalised", key.Path());
        for (const RegValue& value : key.Values())
            (void)value.Text();
    }

    const std::string text = SerializeHive(hive);
    // Each section is written once. Rewriting can lengthen a line: dword:0
    // gets eight digits, and a level gets the spelling of its first mention,
    // which may take up to three times the bytes (K, the Kelvin sign, for k).
    if (text.size() > 3 * size + 64)
        Fail("the serialised hive is out of proportion to the input", text.substr(0, 4096));
    Hive again;
    try {
        again = ParseHive(text, "serialised.reg");
    } catch (const ERegistryException& error) {
        Fail("the serialised hive does not parse", error.Message() + "\n--- serialised:\n" + text);
    }
    if (!SameHive(hive, again))
        Fail("the serialised hive parses to a different hive", text);
    if (SerializeHive(again) != text)
        Fail("serialising is not stable", text);
    return 0;
}
