#pragma once

// The files of one diagnostic archive, read for the findings: either a
// gathering's staging folder or a saved zip archive, seen the same way, as
// paths below the archive's one top folder.
//
// An archive may come from anywhere (a customer, a ticket, a forged file),
// so reading one is bounded: at most kMaxEntries entries, names of at most
// kMaxNameLength bytes and kMaxNameDepth folders, no entry read past the
// limit its caller gives and never more than kMaxBytesRead in all. Nothing is
// extracted to disk; a zip's entries are inflated into memory, up to those
// limits, whatever sizes its headers claim. An entry whose name could lead
// out of a folder (absolute, "..", a NUL or a backslash) is not listed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KVArchiveContents {
public:
    static constexpr size_t kMaxEntries = 500000;
    static constexpr size_t kMaxNameLength = 4096;
    static constexpr size_t kMaxNameDepth = 64;
    static constexpr uint64_t kMaxBytesRead = 256ull << 20;

    ~KVArchiveContents();
    KVArchiveContents(KVArchiveContents&&) noexcept;
    KVArchiveContents& operator=(KVArchiveContents&&) noexcept;

    // The archive at the path: a zip whose entries lie in one top folder
    // holding ".manifest.plist". None, with the reason, when it cannot be
    // opened or is not such an archive.
    static std::optional<KVArchiveContents> contentsOfArchive(const std::string& path, std::string* reason);
    // A staged folder: its files, below it, are the archive's.
    static std::optional<KVArchiveContents> contentsOfFolder(const std::string& folder, std::string* reason);

    // The archive's top folder name (the staged folder's own name).
    const std::string& name() const { return _name; }
    // Every regular file's path below the top folder, with its size, in
    // the order of the paths' bytes.
    const std::map<std::string, uint64_t>& files() const { return _files; }
    bool hasFile(const std::string& path) const { return _files.count(path) != 0; }
    // The paths below a folder ("Logs/CUPS"), in order.
    std::vector<std::string> filesBelow(const std::string& folder) const;
    // Up to `limit` bytes of the file; `truncated` says whether there was
    // more. None when it is not there, cannot be read, or the archive's
    // reading budget is spent.
    std::optional<std::string> contentsOfFile(const std::string& path, size_t limit, bool* truncated = nullptr);

    // Whether a zip entry's name may be listed: relative, no ".." or empty
    // component, no NUL or backslash, within the length and depth limits.
    static bool isAcceptableEntryName(const std::string& name);

    // Where the bytes come from: the zip or the folder.
    class Source;

private:
    KVArchiveContents();
    std::string _name;
    std::map<std::string, uint64_t> _files;
    std::unique_ptr<Source> _source;
    uint64_t _bytesRead = 0;
};
