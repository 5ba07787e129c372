#include "GWUserDefaults.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "GWDescriptorIO.h"
#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWOnce.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"

namespace {

// What this process holds of one domain: the values as last read, with its
// own changes applied, and the changes not yet stored.
struct DomainState {
    // Guards the fields below. synchronize() holds it throughout its file work, so other callers
    // on the same domain wait that long.
    std::mutex lock;
    bool loaded = false;
    GWPlist values = GWPlist::dictionary();
    // Holds at most one entry per key, because setValue() overwrites an earlier one.
    std::vector<std::pair<std::string, GWPlist>> pending;  // none = removed
};

DomainState& domainState(const std::optional<std::string>& domain)
{
    static std::mutex tableLock;
    // Entries are never removed, so a returned reference stays valid after tableLock is released;
    // the contents are guarded by each state's own lock.
    static auto* table = new std::map<std::optional<std::string>, std::unique_ptr<DomainState>>;
    std::lock_guard<std::mutex> guard(tableLock);
    auto& state = (*table)[domain];
    if (!state) {
        state = std::make_unique<DomainState>();
    }
    return *state;
}

GWPlist readDomainFile(const std::string& path)
{
    auto contents = GWPlist::fromFile(path);
    // Without a property list, or with one whose root is not a dictionary, the domain counts as
    // empty.
    if (contents && contents->isDictionary()) {
        return *contents;
    }
    return GWPlist::dictionary();
}

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void reset(int value)
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = value;
    }
};

// The preference folder, opened once (and made where it is missing), so
// that every later create, hand-over and rename in it means that one folder,
// whatever its path is made to lead to meanwhile. Root, which may be writing
// into another account's folder, follows no link at the folder's own last
// component and makes a missing folder belong to the owner of the folder it
// is made in; a user's own process follows links as usual (a configuration
// folder linked into the user's dotfiles). -1 (errno set) when it cannot.
int openPreferenceFolder(const std::string& path)
{
    const bool root = ::geteuid() == 0;
    std::vector<std::string> missing;
    std::string at = path;
    Descriptor folder;
    for (;;) {
        folder.reset(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? O_NOFOLLOW : 0)));
        if (folder.fd >= 0) {
            break;
        }
        if (errno != ENOENT || at == "/" || at.empty()) {
            return -1;
        }
        missing.push_back(GWPath::lastPathComponent(at));
        at = GWPath::stringByDeletingLastPathComponent(at);
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        struct stat parent {};
        if (::fstat(folder.fd, &parent) != 0) {
            return -1;
        }
        if (::mkdirat(folder.fd, name->c_str(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        Descriptor made(::openat(folder.fd, name->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (made.fd < 0 || ::fstat(made.fd, &st) != 0) {
            return -1;
        }
        if (root && parent.st_uid != 0 && st.st_uid == 0 && ::fchown(made.fd, parent.st_uid, parent.st_gid) != 0) {
            return -1;
        }
        folder.reset(std::exchange(made.fd, -1));
    }
    return std::exchange(folder.fd, -1);
}

// What root makes in a folder another account owns belongs to that account:
// its preferences stay its own to read and change.
bool handToFolderOwner(int fd, const struct stat& folder)
{
    if (::geteuid() != 0 || folder.st_uid == 0) {
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    return st.st_uid != 0 || ::fchown(fd, folder.st_uid, folder.st_gid) == 0;
}

// The domain file of that name in the opened folder; an empty dictionary
// when there is none or it is no property list. Root follows no link there.
GWPlist readDomainFileIn(int folder, const std::string& name)
{
    const int noLinks = ::geteuid() == 0 ? O_NOFOLLOW : 0;
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noLinks));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return GWPlist::dictionary();
    }
    std::string bytes;
    char buffer[16384];
    for (off_t offset = 0;;) {
        ssize_t n = GWReadUpToAtOffset(file.fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            return GWPlist::dictionary();
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    auto contents = GWPlist::fromData(bytes);
    return contents && contents->isDictionary() ? *contents : GWPlist::dictionary();
}

// Replaces the domain file in the opened folder through a new file beside it
// and a rename, both relative to the folder. A file being replaced keeps its
// permissions; a new one is readable by its owner only.
bool writeDomainFileIn(int folder, const std::string& name, const GWPlist& values)
{
    const std::string xml = values.xmlData();
    struct stat folderStatus {};
    if (xml.empty() || ::fstat(folder, &folderStatus) != 0) {
        return false;
    }
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Descriptor file;
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        temporary = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        file.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (file.fd < 0) {
        return false;
    }
    struct stat existing {};
    const mode_t mode = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)
                            ? existing.st_mode & 07777
                            : 0600;
    bool ok = ::fchmod(file.fd, mode) == 0 && handToFolderOwner(file.fd, folderStatus) &&
              GWWriteAll(file.fd, xml.data(), xml.size()) && ::fsync(file.fd) == 0;
    ok = ::close(std::exchange(file.fd, -1)) == 0 && ok;
    if (!ok || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = code;
        return false;
    }
    return true;
}

// The caller must hold state.lock. A domain of none has no file and simply starts with an empty
// dictionary.
void ensureLoaded(DomainState& state, const std::optional<std::string>& domain)
{
    if (state.loaded) {
        return;
    }
    if (domain) {
        state.values = readDomainFile(GWUserDefaults::preferenceFilePath(*domain));
    }
    state.loaded = true;
}

void applyChange(GWPlist& values, const std::string& key, const GWPlist& value)
{
    if (value.isNone()) {
        values.removeObjectForKey(key);
    } else {
        values.setObject(key, value);
    }
}

struct SharedStores {
    std::shared_ptr<GWUserDefaults> standard;
    std::shared_ptr<GWUserDefaults> privateStore;
};

SharedStores& sharedStores()
{
    static gw_once_t once;
    static SharedStores* stores;
    gw_once_f(&once, [] {
        auto* made = new SharedStores;
        std::optional<std::string> app = GWEnvironment::appIdentifier();
        std::optional<std::string> suite = GWEnvironment::suiteIdentifier();
        // With a suite the two stores work on separate domains; without one they are the same
        // object, so a change through either shows in both.
        if (suite) {
            made->standard = std::make_shared<GWUserDefaults>(suite);
            made->privateStore = std::make_shared<GWUserDefaults>(app);
        } else {
            made->standard = std::make_shared<GWUserDefaults>(app);
            made->privateStore = made->standard;
        }
        stores = made;
    });
    return *stores;
}

}  // namespace

std::shared_ptr<GWUserDefaults> GWUserDefaults::standardUserDefaults()
{
    return sharedStores().standard;
}

std::shared_ptr<GWUserDefaults> GWUserDefaults::privateUserDefaults()
{
    return sharedStores().privateStore;
}

std::shared_ptr<GWUserDefaults> GWUserDefaults::initWithDomain(const std::optional<std::string>& domain)
{
    return std::make_shared<GWUserDefaults>(domain);
}

GWUserDefaults::GWUserDefaults(std::optional<std::string> domain) : _domain(std::move(domain)) {}

std::string GWUserDefaults::preferenceFilePath(const std::string& domain)
{
    return GWPath::stringByAppendingPathComponent(GWPlatformPaths::xdgConfigHome(GWPath::homeDirectory()),
                                                  domain + ".plist");
}

GWPlist GWUserDefaults::valueForKey(const std::string& key) const
{
    if (key.empty()) {
        return GWPlist();
    }
    DomainState& state = domainState(_domain);
    std::lock_guard<std::mutex> guard(state.lock);
    ensureLoaded(state, _domain);
    // The pointer leads into the cached dictionary, which another thread may change once the lock
    // is released, so the value is copied before returning.
    const GWPlist* value = state.values.objectForKey(key);
    return value ? *value : GWPlist();
}

void GWUserDefaults::setValue(const GWPlist& value, const std::string& key)
{
    if (key.empty()) {
        return;
    }
    DomainState& state = domainState(_domain);
    std::lock_guard<std::mutex> guard(state.lock);
    ensureLoaded(state, _domain);
    applyChange(state.values, key, value);
    // Only the latest change of a key matters: setting it to 1, then to 2, then to none leaves a
    // single pending removal.
    for (auto& change : state.pending) {
        if (change.first == key) {
            change.second = value;
            return;
        }
    }
    state.pending.emplace_back(key, value);
}

void GWUserDefaults::synchronize()
{
    // Logged once the domain's lock is let go: the logger reads its own
    // settings through a synchronize of its own.
    std::string path;
    std::string failure;
    _synchronize(path, failure);
    if (!failure.empty()) {
        GWLog(kGWLogLevelError, nullptr, "could not store the preferences %@: %@", path, failure);
    }
}

void GWUserDefaults::_synchronize(std::string& path, std::string& failure)
{
    DomainState& state = domainState(_domain);
    std::lock_guard<std::mutex> guard(state.lock);
    if (!_domain) {
        state.loaded = true;
        state.pending.clear();
        return;
    }
    path = preferenceFilePath(*_domain);
    const bool writing = !state.pending.empty();
    if (!writing) {
        state.values = readDomainFile(path);
        state.loaded = true;
        return;
    }
    // Every change below is made relative to the folder opened here, so it
    // lands in that folder or nowhere.
    const std::string name = GWPath::lastPathComponent(path);
    const std::string folderPath = GWPath::stringByDeletingLastPathComponent(path);
    Descriptor folder(openPreferenceFolder(folderPath));
    if (folder.fd < 0) {
        const int code = errno;
        struct stat st {};
        failure = ::geteuid() == 0 && ::lstat(folderPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                      ? std::string("its folder is a link, which root does not follow")
                      : std::string("its folder cannot be opened: ") + std::strerror(code);
        // Changes that could not be stored stay pending: the next
        // synchronize tries again instead of reading them away.
        GWPlist merged = readDomainFile(path);
        for (const auto& [key, value] : state.pending) {
            applyChange(merged, key, value);
        }
        state.values = std::move(merged);
        state.loaded = true;
        return;
    }
    struct stat folderStatus {};
    ::fstat(folder.fd, &folderStatus);
    // Writers merge under an exclusive lock so that none loses another's
    // change. The lock file, not the property list, carries the lock: the
    // list is replaced by rename, which a lock on it would not survive.
    // Readers need no lock (a rename is atomic), so reading leaves no trace.
    Descriptor lock(::openat(folder.fd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd >= 0) {
        handToFolderOwner(lock.fd, folderStatus);
        while (flock(lock.fd, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
    GWPlist merged = readDomainFileIn(folder.fd, name);
    for (const auto& [key, value] : state.pending) {
        applyChange(merged, key, value);
    }
    errno = 0;
    const bool stored = writeDomainFileIn(folder.fd, name, merged);
    if (!stored) {
        failure = std::string("it cannot be written: ") + std::strerror(errno != 0 ? errno : EIO);
    }
    if (lock.fd >= 0) {
        flock(lock.fd, LOCK_UN);
    }
    state.values = std::move(merged);
    // Changes that could not be stored stay pending: the next synchronize
    // tries again instead of reading them away.
    if (stored) {
        state.pending.clear();
    }
    state.loaded = true;
}

bool GWUserDefaults::boolValue(const GWPlist& value)
{
    if (auto flag = value.booleanValue()) {
        return *flag;
    }
    if (auto integer = value.integerValue()) {
        return *integer != 0;
    }
    if (auto real = value.realValue()) {
        return *real != 0.0;
    }
    if (auto text = value.stringValue()) {
        size_t i = 0;
        while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t' || (*text)[i] == '\n' ||
                                    (*text)[i] == '\r' || (*text)[i] == '\f' || (*text)[i] == '\v')) {
            ++i;
        }
        if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) {
            ++i;
        }
        while (i < text->size() && (*text)[i] == '0') {
            ++i;
        }
        // Nothing is left after blanks, sign and zeros, as with "", "-" or "+00". By contrast
        // "-012" stops at 1 and is true, while "0x1" stops at x and is false.
        if (i >= text->size()) {
            return false;
        }
        char c = (*text)[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

int64_t GWUserDefaults::integerValue(const GWPlist& value)
{
    if (auto integer = value.integerValue()) {
        return *integer;
    }
    if (auto real = value.realValue()) {
        if (std::isnan(*real)) {
            return 0;
        }
        // Casting a real beyond the int64_t range is undefined, so the cut-offs sit just inside
        // the limit of about 9.22e18; reals from 9.2e18 up become INT64_MAX.
        if (*real >= 9.2e18) {
            return INT64_MAX;
        }
        if (*real <= -9.2e18) {
            return INT64_MIN;
        }
        return static_cast<int64_t>(*real);
    }
    if (auto flag = value.booleanValue()) {
        return *flag ? 1 : 0;
    }
    if (auto text = value.stringValue()) {
        const char* start = text->c_str();
        char* end = nullptr;
        // strtoll skips leading white space, stops at the first non-digit and clamps on overflow:
        // "12abc" gives 12, while "abc" leaves end at start and gives 0.
        long long parsed = std::strtoll(start, &end, 10);
        return end == start ? 0 : static_cast<int64_t>(parsed);
    }
    return 0;
}

bool GWUserDefaults::boolForKey(const std::string& key) const
{
    return boolValue(valueForKey(key));
}

int64_t GWUserDefaults::integerForKey(const std::string& key) const
{
    return integerValue(valueForKey(key));
}
