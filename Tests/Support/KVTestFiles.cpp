/*
 * Makes, reads, writes and lists the files of a test, and holds temporary folders and environment
 * variables for one scope. A temporary folder has its maker's process id in its name, which lets a
 * later object with the same prefix remove folders whose maker has ended. Writing reports a
 * failure to the running test, while reading answers one with an empty string.
 */
#include "KVTestFiles.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Signal 0 sends nothing and just checks the id. EPERM means that the process exists under another
// user, so ESRCH alone counts as gone.
bool processIsGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes <parent>/<prefix><pid>-XXXXXX folders whose process has ended.
void removeAbandonedFolders(const fs::path& parent, const std::string& prefix)
{
    std::error_code error;
    // Gathered first and removed after the walk, so that the directory does not change while the
    // iterator reads it.
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char* rest = nullptr;
        long owner = std::strtol(name.c_str() + prefix.size(), &rest, 10);
        // For the prefix "gwfm-" and the name "gwfm-4711-a1B2c3", strtol reads 4711 and leaves
        // "-a1B2c3", 7 characters with the dash. This process's own folders stay, since other
        // objects may still use them.
        if (rest != name.c_str() + prefix.size() && *rest == '-' && std::strlen(rest) == 7 && owner > 0 &&
            owner != ::getpid() && processIsGone(static_cast<pid_t>(owner))) {
            abandoned.push_back(it->path());
        }
    }
    for (const auto& folder : abandoned) {
        fs::remove_all(folder, error);
    }
}

}  // namespace

KVTemporaryFolder::KVTemporaryFolder(const std::string& prefix, const std::string& parent)
{
    const fs::path folder = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
    removeAbandonedFolders(folder, prefix);
    std::string pattern = (folder / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in the string's own buffer, so pattern then holds the real path.
    // The parent folder must exist already.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a folder like " + pattern);
    }
    _path = std::move(pattern);
}

KVTemporaryFolder::~KVTemporaryFolder()
{
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

std::string KVTemporaryFolder::write(const std::string& relativePath, const std::string& contents) const
{
    std::string path = *this / relativePath;
    KVWriteFile(path, contents);
    return path;
}

std::string KVTemporaryFolder::writeScript(const std::string& relativePath, const std::string& body) const
{
    std::string path = write(relativePath, "#!/bin/sh\n" + body + "\n");
    if (::chmod(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make " << path << " executable";
    }
    return path;
}

// Read with read(2) rather than a stream: a stream that opened a file whose
// reads then fail (a folder, or a /proc file of a process that ended after
// the open) throws from its buffer instead of coming to an end.
std::string KVPositionalBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; ++at) {
        // Byte 265 is byte 1 of the group at 264 (0x108), so it holds 0x108 >> 8 = 1; byte 264
        // holds 8.
        bytes[at] = static_cast<char>(((at & ~size_t(7)) >> (8 * (at & 7))) & 0xFF);
    }
    return bytes;
}

std::string KVShellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so it's becomes 'it'\''s': close, an
        // escaped quote, open again.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string KVReadFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // A read that fails midway drops what came before, so a caller does not take part of a
            // file for the whole.
            text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

void KVWriteFile(const std::string& path, const std::string& contents)
{
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closing flushes the buffer, so a full disk shows in the stream's state before the check
    // below.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path << (error ? ": " + error.message() : std::string());
    }
}

KVScopedEnvironment::KVScopedEnvironment(std::string name, const char* value) : _name(std::move(name))
{
    if (const char* old = std::getenv(_name.c_str())) {
        // Copied, because setenv and unsetenv may invalidate the pointer from getenv. For an unset
        // variable _old stays without a value, which differs from an empty text.
        _old = old;
    }
    if (value) {
        ::setenv(_name.c_str(), value, 1);
    } else {
        ::unsetenv(_name.c_str());
    }
}

KVScopedEnvironment::~KVScopedEnvironment()
{
    if (_old) {
        ::setenv(_name.c_str(), _old->c_str(), 1);
    } else {
        ::unsetenv(_name.c_str());
    }
}

std::vector<std::string> KVRelativePathsBelow(const std::string& folder)
{
    std::vector<std::string> paths;
    if (fs::is_directory(folder)) {
        // This iterator does not follow links to folders by default, so a link that points back up
        // cannot make the walk endless.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            paths.push_back(entry.path().lexically_relative(folder).string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> KVFileNamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}
