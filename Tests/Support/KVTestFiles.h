#pragma once

// Small file and environment helpers the tests share:
//
//     KVTemporaryFolder tmp("gwfm-");
//     KVWriteFile(tmp / "logs/a.log", "a");          // parent folders made
//     EXPECT_EQ(KVReadFile(tmp / "logs/a.log"), "a");
//     EXPECT_EQ(KVRelativePathsBelow(tmp.path()), (std::vector<std::string>{"logs", "logs/a.log"}));
//     KVScopedEnvironment home("HOME", tmp.path().c_str());

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A fresh private folder (mode 0700) in the parent folder (by default the
// temporary directory: TMPDIR, else /tmp), removed with all it holds when the
// object goes. Its name is <prefix><pid>-XXXXXX, after the process that made
// it: the folders of a prefix whose process is gone (a test run killed before
// its destructors ran) are removed when the next one is made. Throws
// std::system_error when the folder cannot be made.
class KVTemporaryFolder {
public:
    explicit KVTemporaryFolder(const std::string& prefix, const std::string& parent = {});
    ~KVTemporaryFolder();
    KVTemporaryFolder(const KVTemporaryFolder&) = delete;
    KVTemporaryFolder& operator=(const KVTemporaryFolder&) = delete;

    const std::string& path() const { return _path; }
    // The path of an item inside the folder.
    std::string operator/(const std::string& relativePath) const { return _path + "/" + relativePath; }
    // Writes a file inside the folder (see KVWriteFile) and returns its path.
    std::string write(const std::string& relativePath, const std::string& contents) const;
    // Writes a /bin/sh program of the body inside the folder, executable
    // (mode 0755), and returns its path.
    std::string writeScript(const std::string& relativePath, const std::string& body) const;

private:
    std::string _path;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string KVReadFile(const std::string& path);

// Bytes in which each group of eight holds its own offset (little-endian),
// cut to the size: a piece read, written or digested at the wrong place, or
// twice, shows in them.
std::string KVPositionalBytes(size_t size);

// The text as one single-quoted shell argument.
std::string KVShellQuoted(const std::string& text);

// Replaces the file's contents, making its parent folders first. A file that
// cannot be written fails the running test.
void KVWriteFile(const std::string& path, const std::string& contents);

// Sets (or, with nullptr, removes) an environment variable for one scope and
// then puts back what was there before, set or unset.
class KVScopedEnvironment {
public:
    KVScopedEnvironment(std::string name, const char* value);
    ~KVScopedEnvironment();
    KVScopedEnvironment(const KVScopedEnvironment&) = delete;
    KVScopedEnvironment& operator=(const KVScopedEnvironment&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Every file and folder below the folder, relative to it, sorted; links are
// listed, not entered. Empty when the folder is missing.
std::vector<std::string> KVRelativePathsBelow(const std::string& folder);

// The names of the items directly in the folder, sorted; empty when the
// folder is missing.
std::vector<std::string> KVFileNamesIn(const std::string& folder);
