// Fuzzes the known-terminal check over arbitrary contents of Velkaran.xml.
// The input becomes the file in a private working directory; the check may
// answer or raise an error of the Exception family, and must leave the
// document closed either way. Any other exception or a crash is a finding.

#include "Exceptions.h"
#include "KnownTerminals.h"
#include "PrivateWorkDir.h"
#include "XmlDocument.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_known_terminals: %s\n", what);
    std::abort();
}

// The answer for one ID, or nullopt for an error of the family.
std::optional<bool> Check(TXMLDocument& document, std::int32_t id)
{
    std::optional<bool> known;
    try {
        known = IsTerminalKnown(document, id);
    } catch (const Exception&) {
    }
    if (document.Active())
        Fail("the document stays open after the check");
    return known;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_support::EnterPrivateWorkDir(argc, argv, "vk_fuzz_known_terminals");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream file(kKnownTerminalsFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file.flush())
            Fail("cannot write Velkaran.xml");
    }

    TXMLDocument document;
    const std::int32_t ids[] = {0, 7, 17, 305, 65535, -1};
    for (std::int32_t id : ids) {
        const auto first = Check(document, id);
        // The file is read anew on every call: the same file gives the same answer.
        if (Check(document, id) != first)
            Fail("two checks of the same file disagree");
    }
    if (document.FileName != kKnownTerminalsFile)
        Fail("the document's file name is not Velkaran.xml");
    return 0;
}
