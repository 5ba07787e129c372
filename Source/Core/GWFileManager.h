#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "GWError.h"

class GWDestinationFolder;

// The attributes of one file-system item. On reading, every field the file
// system reports is set; on writing, only the fields that are set are applied.
struct GWFileAttributes {
    using Date = std::chrono::system_clock::time_point;
    enum class Type { Regular, Directory, SymbolicLink, Other };

    std::optional<Type> type;
    std::optional<uint64_t> size;
    std::optional<Date> modificationDate;
    // The birth date, read where the file system keeps one. Linux has no call
    // that sets it, so a new file is born when it is written whatever is asked.
    std::optional<Date> creationDate;
    std::optional<mode_t> posixPermissions;
    std::optional<uid_t> ownerAccountID;
    std::optional<gid_t> groupOwnerAccountID;
    std::optional<dev_t> deviceIdentifier;
    std::optional<ino_t> fileNumber;
};

// File operations that resolve relative paths against a default folder and
// refuse every change outside a list of writable folders. The collector, which
// runs as root, sends all its staging writes through a manager whose only
// writable folder is its private sandbox.
//
// No lock: one manager may serve several threads as long as they write
// different files; set the whitelist and default path before sharing it.
class GWFileManager {
public:
    // Writable: the home folder and everything in it; no default path.
    GWFileManager();
    // Runs cleanup().
    ~GWFileManager();
    GWFileManager(const GWFileManager&) = delete;
    GWFileManager& operator=(const GWFileManager&) = delete;

    // A fresh mode-0700 folder in the temporary directory that is both the only
    // writable folder and the default path, removed by cleanup(); none when it
    // cannot be created, and, for root, when the temporary directory's path
    // leads through a folder another account could move things in (see
    // _sandboxParentUnsafeForRoot). Its name is the prefix and a UUID.
    static std::shared_ptr<GWFileManager> temporarySandboxFileManager(const std::string& namePrefix = {});

    // Entries are tilde-expanded, standardised and given a trailing "/", so a
    // listed folder is not writable itself, only what lies inside it.
    void setWritablePaths(const std::vector<std::string>& paths);
    const std::vector<std::string>& writablePaths() const { return _writeableWhitelist; }

    void setDefaultPath(const std::optional<std::string>& path);
    // With its trailing "/".
    const std::optional<std::string>& defaultPath() const { return _defaultPath; }

    // When set, a scan takes nothing reached through a symbolic link that leads
    // out of the scanned folder, and scans no folder whose own path leads
    // through one. A privileged caller listing folders that other users control
    // sets it, so that a planted link cannot make it read an arbitrary file.
    void setConfinesScansToFolder(bool confines) { _confinesScans = confines; }
    // Told of every item a scan leaves out, with an errno-style code for why
    // (EXDEV: a link out of the scanned folder, or a folder swapped for a link
    // while the scan ran; EINVAL: not a regular file; ESTALE: a folder, or one
    // above it, moved while the scan ran; any other: the folder or item is
    // there and could not be listed or looked up, as the call that failed
    // said).
    void setScanSkipObserver(std::function<void(const std::string& path, int code)> observer)
    {
        _scanSkipObserver = std::move(observer);
    }

    // Asked during long work (between the pieces of a large copy, while zip
    // runs); once it answers true that work ends early and fails with EINTR.
    void setStopCondition(std::function<bool()> stop) { _stop = std::move(stop); }

    // Removes the sandbox of a delete-when-done manager; later calls do nothing.
    void cleanup();

    // Full paths of the regular files directly in the folder (".DS_Store"
    // skipped); none only when the path does not normalise. An unreadable
    // folder gives an empty list.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                      GWError* error = nullptr);
    // The same for the whole tree below the folder.
    std::optional<std::vector<std::string>> subpathsOfDirectoryAtPath(const std::string& path,
                                                                      GWError* error = nullptr);

    // A regular file opened for reading through one descriptor, with the
    // attributes read from that descriptor (not from the path).
    class ReadableFile {
    public:
        ReadableFile(int fd, GWFileAttributes attributes, uint64_t allocatedBytes);
        ~ReadableFile();
        ReadableFile(ReadableFile&& other) noexcept;
        ReadableFile& operator=(ReadableFile&&) = delete;
        ReadableFile(const ReadableFile&) = delete;
        ReadableFile& operator=(const ReadableFile&) = delete;

        int descriptor() const { return _fd; }
        const GWFileAttributes& attributes() const { return _attributes; }
        // The space its data takes on disk; less than its size when it has holes.
        uint64_t allocatedBytes() const { return _allocatedBytes; }
        // Its first `limit` bytes (fewer when it is shorter); none when a read fails.
        std::optional<std::string> prefix(size_t limit) const;
        // Whether the bytes occur anywhere in it, read in bounded pieces.
        bool containsBytes(std::string_view bytes) const;

    private:
        int _fd;
        GWFileAttributes _attributes;
        uint64_t _allocatedBytes;
    };

    // Opens a regular file for reading without waiting on a FIFO swapped in
    // for it. With a folder, the file must lie inside it: the descriptor is
    // checked, after opening, to be the file the path names inside the folder,
    // so a link swapped in after a confined scan cannot carry the read
    // elsewhere. None (with the reason in `error`) when the path leads out of
    // the folder, the folder's own path leads through a symbolic link, the
    // item is not a regular file, or it cannot be opened.
    std::optional<ReadableFile> openFileAtPath(const std::string& path,
                                               const std::optional<std::string>& insideFolder = std::nullopt,
                                               GWError* error = nullptr);

    // The whole contents of a regular file that lies inside the folder, with
    // its dates in `dates` when given. The file is read through one descriptor
    // that is checked, after opening, to be the file the path names inside the
    // folder, so a link swapped in after a confined scan cannot carry the read
    // elsewhere, and a pipe swapped in cannot block it. None when the path
    // leads out of the folder, the folder's own path leads through a symbolic
    // link, the item is not a regular file, or it cannot be read.
    std::optional<std::string> contentsOfFileAtPath(const std::string& path, const std::string& insideFolder,
                                                    GWFileAttributes* dates = nullptr);

    bool directoryExistsAtPath(const std::string& path);
    bool fileExistsAtPath(const std::string& path);
    bool itemExistsAtPath(const std::string& path);
    // The item itself, not what a symbolic link leads to.
    std::optional<GWFileAttributes> attributesOfItemAtPath(const std::string& path, GWError* error = nullptr);

    bool createFileAtPath(const std::string& path, std::string_view contents,
                          const GWFileAttributes* attributes = nullptr, GWError* error = nullptr);
    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                               const GWFileAttributes* attributes = nullptr, GWError* error = nullptr);
    bool removeItemAtPath(const std::string& path, GWError* error = nullptr);
    bool linkItemAtPath(const std::string& path, const std::string& toPath, GWError* error = nullptr);
    bool moveItemAtPath(const std::string& path, const std::string& toPath, GWError* error = nullptr);
    bool copyItemAtPath(const std::string& path, const std::string& toPath, GWError* error = nullptr);
    // Whole contents written anew, keeping the source's modification date.
    // The copy streams in bounded memory and keeps the source's holes; it is
    // refused (ENOSPC) before anything is written when the data would not fit
    // in the destination's file system, and a copy that fails half-way is
    // removed rather than left short.
    bool copyContentsOfFileAtPath(const std::string& path, const std::string& toPath, GWError* error = nullptr);
    // The same for a file already opened (and checked) by openFileAtPath. The
    // size it had when opened bounds the copy. A file truncated meanwhile is
    // copied as far as its data went while it was read, not padded to that
    // size: the call succeeds, with the copy's (shorter) size in `shrankTo`.
    bool copyContentsOfFile(const ReadableFile& file, const std::string& toPath, GWError* error = nullptr,
                            std::optional<uint64_t>* shrankTo = nullptr);
    // The text of a gzip file (every member, one after the other, as gunzip
    // gives it) written to a new file, in bounded memory, with the source's
    // permissions and modification date. A source that is not gzip, is
    // damaged or ends early fails with EILSEQ and a reason; output written
    // before any failure is removed. An item already at `toPath` is not
    // replaced (EEXIST). The source is left as it is.
    bool decompressContentsOfFileAtPath(const std::string& path, const std::string& toPath, GWError* error = nullptr);
    // "/usr/bin/zip -6 -r - NAME" run in the folder's parent, so that the
    // archive's one top-level entry is the folder itself (level 6: level 9
    // takes about three times as long on log text for an archive some 6 %
    // smaller). An item already at the archive path is removed first (a
    // folder is refused); the archive is then written to a new file beside
    // it and renamed into place once zip has succeeded, so the path holds
    // exactly that archive or nothing, and zip never sees (or adds a suffix
    // to) the name. Throws GWTaskLaunchError when
    // the zip tool cannot be started.
    bool archiveContentsOfPath(const std::string& path, const std::string& toFile, GWError* error = nullptr);
    // The same, the new file given the permissions and owner of `attributes`
    // before anything is written to it.
    bool archiveContentsOfPath(const std::string& path, const std::string& toFile, const GWFileAttributes& attributes,
                               GWError* error = nullptr);
    // The same inside a folder opened before: the archive is made, handed
    // over and renamed to `toFileNamed` relative to that folder only, so a
    // caller that checked the folder on behalf of another account writes into
    // exactly the folder it checked.
    bool archiveContentsOfPath(const std::string& path, const GWDestinationFolder& inFolder,
                               const std::string& toFileNamed, const GWFileAttributes& attributes,
                               GWError* error = nullptr);

    // $TMPDIR, else "/tmp".
    static std::string temporaryDirectory();

private:
    // Why root may not make a sandbox in the folder; none when it may.
    static std::optional<std::string> _sandboxParentUnsafeForRoot(const std::string& path);
    void _initWithSandboxPath(const std::string& path, bool deleteWhenDone);
    std::optional<std::string> _normalizePath(const std::string& path) const;
    bool _checkPathWritable(const std::string& path, bool createDirs);
    std::vector<std::string> _scanDirectory(const std::string& path, bool recursive);
    struct ScanState;
    struct ScanFolder;
    void _scanDirectory(const std::string& path, bool recursive, std::vector<std::string>& array, ScanState& state);
    bool _listScanFolder(ScanFolder& folder, bool recursive, std::vector<std::string>& array, ScanState& state);
    // 0, or why the folder at `depth` of the walk could not be opened again.
    int _reopenScanFolder(std::vector<ScanFolder>& stack, size_t depth);
    void _reportScanSkip(const std::string& path, int code);

    std::vector<std::string> _writeableWhitelist;
    std::optional<std::string> _defaultPath;
    std::optional<std::string> _deletePath;
    bool _confinesScans = false;
    std::function<bool()> _stop;
    std::function<void(const std::string&, int)> _scanSkipObserver;
};
