#pragma once
// A private working directory for targets whose code under test reads and
// writes files relative to it (Velkaran.xml, analog_value.log).
//
// Call EnterPrivateWorkDir from LLVMFuzzerInitialize. libFuzzer reads its
// arguments after that call, so the corpus directories, input files and path
// flags given relative to the caller's directory are made absolute first, and
// findings go to the caller's directory unless -artifact_prefix says otherwise.
// The directory is removed at a normal exit.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace fuzz_support {

inline std::filesystem::path& PrivateDir()
{
    static std::filesystem::path dir;
    return dir;
}

inline void RemovePrivateDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(PrivateDir(), ignored);
}

inline std::string Absolute(const std::filesystem::path& base, std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return std::string(path);
    std::string result = (base / std::string(path)).string();
    if (path.back() == '/' && result.back() != '/')
        result += '/';
    return result;
}

inline void EnterPrivateWorkDir(int* argc, char*** argv, const char* name)
{
    const std::filesystem::path caller = std::filesystem::current_path();

    // Owned for the life of the process: libFuzzer keeps pointers into argv.
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    bool hasArtifactPrefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string_view arg((*argv)[i]);
        if (i == 0 || arg.empty()) {
            args.emplace_back(arg);
            continue;
        }
        if (arg.front() != '-') {
            args.push_back(Absolute(caller, arg));
            continue;
        }
        std::string rewritten(arg);
        for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                      "-merge_control_file=", "-features_dir=", "-mutation_graph_file="}) {
            if (arg.starts_with(flag)) {
                rewritten = std::string(flag) + Absolute(caller, arg.substr(flag.size()));
                hasArtifactPrefix = hasArtifactPrefix || flag == "-artifact_prefix=";
            }
        }
        args.push_back(rewritten);
    }
    if (!hasArtifactPrefix)
        args.push_back("-artifact_prefix=" + caller.string() + "/");
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();

    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
    if (!::mkdtemp(pattern.data()) || ::chdir(pattern.c_str()) != 0) {
        std::perror("private working directory");
        std::exit(1);
    }
    PrivateDir() = pattern;
    std::atexit(RemovePrivateDir);
}

} // namespace fuzz_support
