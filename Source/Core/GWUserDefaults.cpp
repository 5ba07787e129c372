/*
 * Keeps preference values per domain in a process-wide table and stores them as property lists.
 * Store objects hold little more than a domain name; reads and writes go to the state shared by
 * all stores of that domain, which is loaded from its file on first use. A write changes the
 * cached values at once and is also queued as pending. synchronize() rereads the file, replays the
 * pending changes over it, writes the result and makes it the new cache.
 */
#include "GWUserDefaults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "GWEnvironment.h"
#include "GWFileSystem.h"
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
    DomainState& state = domainState(_domain);
    std::lock_guard<std::mutex> guard(state.lock);
    // There is no file to merge with, so the cached values stay as they are and the queued changes
    // are dropped.
    if (!_domain) {
        state.loaded = true;
        state.pending.clear();
        return;
    }
    const std::string path = preferenceFilePath(*_domain);
    const bool writing = !state.pending.empty();
    if (writing) {
        GWCreateDirectories(GWPath::stringByDeletingLastPathComponent(path), 0700);
    }
    // Writers merge under an exclusive lock so that none loses another's
    // change. The lock file, not the property list, carries the lock: the
    // list is replaced by rename, which a lock on it would not survive.
    // Readers need no lock (a rename is atomic), so reading leaves no trace.
    int lockFd = -1;
    if (writing) {
        const std::string lockPath = path + ".lock";
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (lockFd >= 0) {
        // A signal can interrupt the wait with EINTR; only that error is retried.
        while (flock(lockFd, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
    // Read after the lock is taken, so the merge starts from the last writer's result. If the file
    // holds a=1 and b=2 and the pending changes are b removed and c=3, the outcome is a=1 and c=3.
    GWPlist merged = readDomainFile(path);
    for (const auto& [key, value] : state.pending) {
        applyChange(merged, key, value);
    }
    bool stored = true;
    if (writing) {
        // A domain file holds the user's own settings: readable by the user only.
        struct stat st;
        // Checked before the write, since afterwards the file exists either way; the mode is set
        // only on a file that this call created.
        bool existed = stat(path.c_str(), &st) == 0;
        stored = merged.writeToFile(path, true);
        if (stored && !existed) {
            chmod(path.c_str(), 0600);
        }
    }
    if (lockFd >= 0) {
        flock(lockFd, LOCK_UN);
        close(lockFd);
    }
    // The merged values include the pending changes, so this process keeps seeing its own writes
    // even when storing them failed.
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
