/*
 * Each guard saves the current setting in its constructor and puts it back in its destructor, and
 * copying is deleted so that restoring happens only once. These settings belong to the whole
 * process, so guards in concurrent threads would see each other's changes.
 */
#pragma once
// RAII guards for the process-wide state that the log and time tests touch:
// the TZ variable, the LC_TIME locale and the working directory.

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // An empty optional means TZ was unset, so the destructor unsets it instead of setting an
        // empty value.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

class ScopedTimeLocale {
public:
    // Querying with nullptr gives the current name, copied at once because a later setlocale call
    // may overwrite the returned string.
    explicit ScopedTimeLocale(const char* name) : m_old(std::setlocale(LC_TIME, nullptr))
    {
        std::setlocale(LC_TIME, name);
    }
    ~ScopedTimeLocale() { std::setlocale(LC_TIME, m_old.c_str()); }
    ScopedTimeLocale(const ScopedTimeLocale&) = delete;
    ScopedTimeLocale& operator=(const ScopedTimeLocale&) = delete;

private:
    std::string m_old;
};

/// A fresh temporary directory made the working directory for the guard's life.
class ScopedWorkDir {
public:
    ScopedWorkDir() : m_old(std::filesystem::current_path())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk_pipeline_XXXXXX").string();
        // mkdtemp fills in XXXXXX in place; failure throws with errno.
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        m_dir = pattern;
        std::filesystem::current_path(m_dir);
    }
    ~ScopedWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(m_old, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::filesystem::path& path() const { return m_dir; }

private:
    std::filesystem::path m_old;
    std::filesystem::path m_dir;
};

// A missing file gives an empty string, since the failed stream yields no characters.
inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::filesystem::path& path, const std::string& content)
{
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // content is flushed before return.
    std::ofstream(path, std::ios::binary) << content;
}
