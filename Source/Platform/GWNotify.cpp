/*
 * Delivers named notifications between processes through files in a per-user folder, with no
 * central server. Registering binds a datagram socket, or reuses one, and then creates an empty
 * file whose name carries the notification name, the socket id and a token; posting scans the
 * folder for matching file names and sends each token to its socket. The order matters: the socket
 * is bound before its file appears, so a file whose socket does not answer can be treated as left
 * over and deleted, both by posts and by the sweep before a new socket is made. In-process tables,
 * guarded by one mutex, count the registrations on each descriptor so that cancelling the last one
 * closes it. Posting uses only the folder and takes no lock.
 */
#include "GWNotify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// The two prefixes let the sweep tell sockets from registrations by file name alone. The sweep
// skips the socket prefix by its length of 2, so changing it means changing that number too.
constexpr const char* kSocketPrefix = "s-";
constexpr const char* kEntryPrefix = "r-";
constexpr size_t kSocketIdLength = 16;  // hex digits of 64 random bits
// A post or a sweep looks at no more folder entries than this.
constexpr size_t kEntryScanLimit = 65536;

// Kept per thread, so one thread's failure does not overwrite what another is about to read. A
// successful call does not clear it; it is meaningful only after a failed status.
thread_local GWError lastError;

// Returns the failure status so that a public function can record the error and leave in one
// statement. Helpers that return optionals ignore the result and return nullopt.
int fail(int err, std::string message)
{
    lastError = GWError::posix(err, std::move(message));
    return kGWNotifyStatusFailed;
}

struct Descriptor {
    std::string folder;
    std::string socketId;
    // Number of live registrations sharing this descriptor. It is raised after the registration
    // file exists and lowered by GWNotifyCancel, which closes the descriptor when it reaches 0.
    int uses = 0;
};

struct Registration {
    int fd = -1;
    std::string entryPath;
};

struct State {
    std::mutex lock;
    std::map<int, Descriptor> descriptors;  // by descriptor
    std::map<int, Registration> registrations;  // by token
    // Starts at 1 because parseEntryRest rejects 0. It only grows, so a cancelled token is not
    // handed out again in this process.
    int nextToken = 1;
};

State& state()
{
    // Never destroyed: registrations may be used while other statics go.
    static State* s = new State;
    return *s;
}

// Writes two lowercase digits per byte, so "ab" becomes "6162". The loop variable is unsigned
// because a negative char would give a bad table index.
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xf]);
    }
    return text;
}

// The upper limit also keeps file names legal: 100 bytes become 200 hex digits, and with the
// prefix, separators, socket id and a ten-digit token the total is 2 + 200 + 1 + 16 + 1 + 10 =
// 230, below Linux's usual 255-byte limit.
bool validName(const std::string& name)
{
    return !name.empty() && name.size() <= kGWNotifyNameLengthLimit;
}

// The entries of one name start with this; the name is written in hex so
// that any bytes make a valid file name and no name is a prefix of another's
// entries (the "-" ends it).
std::string entryPrefixOf(const std::string& name)
{
    return std::string(kEntryPrefix) + hexOf(name) + "-";
}

// The base folder: $XDG_RUNTIME_DIR when it is an absolute path to a folder of
// this user that others cannot write to, else /tmp.
std::string baseFolder(uid_t uid)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        // Mask 022 tests the write bits of group and others: mode 0755 passes and 0775 does not.
        // The fallback is shared by all users, which is why notifyFolder puts the user id into the
        // folder name and checks ownership again.
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0) {
            return runtime;
        }
    }
    return "/tmp";
}

// The user's notification folder, made when missing and checked: a real
// folder (not a link), owned by this user, closed to everyone else.
std::optional<std::string> notifyFolder()
{
    const uid_t uid = geteuid();
    std::string folder = baseFolder(uid) + "/kestrova-notify-" + std::to_string(uid);
    // An existing entry is not an error here, because the checks below decide whether it can be
    // used, whoever made it.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(errno, "could not create notification folder " + folder);
        return std::nullopt;
    }
    // The checks run on the opened descriptor and not on the path, so owner and mode are those of
    // the very folder that was opened. O_NOFOLLOW makes the open fail if the last path component
    // is a link.
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        fail(errno, "notification folder is not a folder of its own: " + folder);
        return std::nullopt;
    }
    struct stat st {};
    const int rc = fstat(dfd, &st);
    // Saved before close, which may change errno.
    const int err = errno;
    close(dfd);
    if (rc != 0) {
        fail(err, "could not examine notification folder " + folder);
        return std::nullopt;
    }
    if (st.st_uid != uid) {
        fail(EPERM, "notification folder belongs to another user: " + folder);
        return std::nullopt;
    }
    // Any permission bit for group or others refuses the folder: 0700 passes, 0750 does not.
    if ((st.st_mode & 077) != 0) {
        fail(EPERM, "notification folder is open to other users: " + folder);
        return std::nullopt;
    }
    return folder;
}

std::optional<sockaddr_un> socketAddress(const std::string& folder, const std::string& socketId)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/" + kSocketPrefix + socketId;
    // The >= leaves room for the terminating zero that the copy below includes. With Linux's
    // 108-byte sun_path the longest accepted path is 107 bytes; under /tmp with user id 1000 the
    // path takes 44.
    if (path.size() >= sizeof(address.sun_path)) {
        fail(ENAMETOOLONG, "notification socket path too long: " + path);
        return std::nullopt;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<std::string> randomSocketId()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        fail(errno, "no random bytes for a notification socket");
        return std::nullopt;
    }
    return hexOf(std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

bool isSocketId(std::string_view text)
{
    return text.size() == kSocketIdLength &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Splits "<socket id>-<token>" (what follows a name's prefix).
std::optional<std::pair<std::string, int>> parseEntryRest(std::string_view rest)
{
    // The minimum is 16 id digits, the "-" and one token digit. The length is tested first so that
    // the index and substr that follow stay in range.
    if (rest.size() < kSocketIdLength + 2 || rest[kSocketIdLength] != '-' ||
        !isSocketId(rest.substr(0, kSocketIdLength))) {
        return std::nullopt;
    }
    const std::string_view digits = rest.substr(kSocketIdLength + 1);
    // At most ten digits keeps std::stoll from overflowing. Ten digits can still exceed an int, as
    // 2147483648 does, so the range is tested again after conversion.
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const long long token = std::stoll(std::string(digits));
    if (token <= 0 || token > INT_MAX) {
        return std::nullopt;
    }
    return std::make_pair(std::string(rest.substr(0, kSocketIdLength)), static_cast<int>(token));
}

// Collects the names before anything is done with them, so callers can delete files without
// disturbing the directory walk. A folder that cannot be opened looks the same as an empty one.
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (names.size() < kEntryScanLimit) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

enum class SocketState { Live, Gone, Refused };

// Connecting a datagram socket sends nothing; it is refused exactly when no
// socket is bound to the path any more.
SocketState probeSocket(int probe, const std::string& folder, const std::string& socketId)
{
    // Live is the answer for every doubtful case, here and for unexpected connect errors, because
    // callers delete files on the other two results.
    const auto address = socketAddress(folder, socketId);
    if (!address) {
        return SocketState::Live;
    }
    if (connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
        // Connecting to AF_UNSPEC dissolves the association, which leaves the one probe socket
        // free of a peer before the next id is tried.
        sockaddr unspecified {};
        unspecified.sa_family = AF_UNSPEC;
        connect(probe, &unspecified, sizeof unspecified);
        return SocketState::Live;
    }
    if (errno == ENOENT) {
        return SocketState::Gone;
    }
    return errno == ECONNREFUSED ? SocketState::Refused : SocketState::Live;
}

// Removes the registrations whose socket nobody is bound to any more (their
// processes ended without cancelling), and such sockets. A registration is
// written after its socket is bound, so one whose socket is gone or refused is
// stale; a socket file alone is left for a while, as it may be one that is
// being bound right now.
void sweepStale(const std::string& folder)
{
    constexpr time_t kSocketGrace = 10;
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return;
    }
    // Caches the result per socket id, so several registrations on one descriptor cost a single
    // connect in each sweep.
    std::map<std::string, SocketState> known;
    const auto stateOf = [&](const std::string& id) {
        const auto it = known.find(id);
        return it != known.end() ? it->second : (known[id] = probeSocket(probe, folder, id));
    };
    const time_t now = time(nullptr);
    for (const auto& name : entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        if (name.starts_with(kEntryPrefix)) {
            // The socket id sits between the last two "-".
            const size_t end = name.rfind('-');
            // Ensures that the 16 id characters and the "-" before them exist, so the substr and
            // the index below cannot run off the front of the name.
            if (end == std::string::npos || end < kSocketIdLength + 2) {
                continue;
            }
            const std::string id = name.substr(end - kSocketIdLength, kSocketIdLength);
            // For a registration both Gone and Refused are proof enough, since its socket was
            // bound before the file was written. No waiting period is needed, unlike for socket
            // files.
            if (isSocketId(id) && name[end - kSocketIdLength - 1] == '-' && stateOf(id) != SocketState::Live) {
                unlink(path.c_str());
            }
        } else if (name.starts_with(kSocketPrefix) && isSocketId(std::string_view(name).substr(2))) {
            struct stat st {};
            // Only a socket file older than 10 seconds that refuses a connection is removed. The
            // age test comes before the probe, so young files are not probed here.
            if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && now - st.st_mtime > kSocketGrace &&
                stateOf(name.substr(2)) == SocketState::Refused) {
                unlink(path.c_str());
            }
        }
    }
    close(probe);
}

// A new socket bound in the folder, with its id.
std::optional<std::pair<int, std::string>> newSocket(const std::string& folder)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errno, "could not create notification socket");
        return std::nullopt;
    }
    // An id that is already taken leaves the socket unbound and still usable, so the next attempt
    // only needs a new id. Other bind errors end the loop.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto id = randomSocketId();
        if (!id) {
            break;
        }
        const auto address = socketAddress(folder, *id);
        if (!address) {
            break;
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            // Ownership of the descriptor passes to the caller; the other ways out of this
            // function after the socket is made close it.
            return std::make_pair(fd, *id);
        }
        if (errno != EADDRINUSE) {
            fail(errno, std::string("could not bind notification socket ") + address->sun_path);
            break;
        }
    }
    close(fd);
    return std::nullopt;
}

}  // namespace

GWError GWNotifyLastError()
{
    return lastError;
}

int GWNotifyRegisterFileDescriptor(const std::string& name, int* fd, int flags, int* outToken)
{
    if (fd == nullptr || outToken == nullptr) {
        return fail(EINVAL, "no place for the descriptor or the token");
    }
    if (!validName(name)) {
        return fail(EINVAL, "notification names are 1 to " + std::to_string(kGWNotifyNameLengthLimit) + " bytes");
    }
    State& s = state();
    // Held until return, so choosing the token, creating the file and updating both tables form
    // one step for other threads that register or cancel.
    std::lock_guard guard(s.lock);
    std::string folder;
    std::string socketId;
    int descriptor = -1;
    bool fresh = false;
    if ((flags & kGWNotifyReuse) != 0) {
        // The incoming *fd is read only in reuse mode. It must be in this table, so a descriptor
        // that was opened elsewhere or already closed by GWNotifyCancel is refused.
        const auto it = s.descriptors.find(*fd);
        if (it == s.descriptors.end()) {
            return fail(EBADF, "descriptor " + std::to_string(*fd) + " is not a notification descriptor");
        }
        descriptor = *fd;
        folder = it->second.folder;
        socketId = it->second.socketId;
    } else {
        const auto found = notifyFolder();
        if (!found) {
            return kGWNotifyStatusFailed;
        }
        folder = *found;
        // Sweeping is tied to making a new socket; registrations that reuse a descriptor skip it.
        sweepStale(folder);
        const auto made = newSocket(folder);
        if (!made) {
            return kGWNotifyStatusFailed;
        }
        descriptor = made->first;
        socketId = made->second;
        fresh = true;
    }
    if (s.nextToken == INT_MAX) {
        if (fresh) {
            close(descriptor);
        }
        return fail(EOVERFLOW, "no notification tokens left");
    }
    const int token = s.nextToken;
    const std::string entryPath = folder + "/" + entryPrefixOf(name) + socketId + "-" + std::to_string(token);
    // O_EXCL makes an existing file of this name an error instead of sharing it. Once the open
    // succeeds other processes can post, so a token may already be queued on the socket before
    // this function returns.
    const int entry = open(entryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (entry < 0) {
        const int err = errno;
        // Only a socket made by this call is undone. A reused descriptor still serves its earlier
        // registrations and must stay open.
        if (fresh) {
            unlink((folder + "/" + kSocketPrefix + socketId).c_str());
            close(descriptor);
        }
        return fail(err, "could not record notification registration " + entryPath);
    }
    // The file name carries all the information, so nothing is written to the file.
    close(entry);
    // The token is used up only now, so a failed attempt leaves it for the next call.
    ++s.nextToken;
    if (fresh) {
        s.descriptors[descriptor] = Descriptor{folder, socketId, 0};
    }
    // A new descriptor goes from 0 to 1 here, and a reused one with a single registration goes
    // from 1 to 2; it then takes two cancels to close it.
    ++s.descriptors[descriptor].uses;
    s.registrations[token] = Registration{descriptor, entryPath};
    *fd = descriptor;
    *outToken = token;
    return kGWNotifyStatusOK;
}

int GWNotifyCancel(int token)
{
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto it = s.registrations.find(token);
    if (it == s.registrations.end()) {
        return fail(EINVAL, "no notification registration with token " + std::to_string(token));
    }
    // Removing the file first keeps later posts from finding the registration. A token sent
    // earlier may still be queued, so a reader of a shared descriptor can receive one that has
    // just been cancelled.
    unlink(it->second.entryPath.c_str());
    const int fd = it->second.fd;
    s.registrations.erase(it);
    const auto d = s.descriptors.find(fd);
    if (d != s.descriptors.end() && --d->second.uses == 0) {
        // Closing a bound Unix socket does not remove its file, so that is done separately.
        unlink((d->second.folder + "/" + kSocketPrefix + d->second.socketId).c_str());
        close(fd);
        s.descriptors.erase(d);
    }
    return kGWNotifyStatusOK;
}

// Registrations in the calling process are reached through the folder like those of other
// processes. One failed delivery does not stop the loop; it only changes the final status.
int GWNotifyPost(const std::string& name)
{
    if (!validName(name)) {
        return fail(EINVAL, "notification names are 1 to " + std::to_string(kGWNotifyNameLengthLimit) + " bytes");
    }
    const auto folder = notifyFolder();
    if (!folder) {
        return kGWNotifyStatusFailed;
    }
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) {
        return fail(errno, "could not create notification socket");
    }
    const std::string prefix = entryPrefixOf(name);
    int result = kGWNotifyStatusOK;
    for (const auto& entry : entriesOf(*folder)) {
        if (!entry.starts_with(prefix)) {
            continue;
        }
        const auto parsed = parseEntryRest(std::string_view(entry).substr(prefix.size()));
        if (!parsed) {
            continue;
        }
        const auto address = socketAddress(*folder, parsed->first);
        if (!address) {
            result = kGWNotifyStatusFailed;
            continue;
        }
        // Token 5 travels as the bytes 00 00 00 05, whatever the machine's byte order.
        const uint32_t bigEndian = htonl(static_cast<uint32_t>(parsed->second));
        // MSG_DONTWAIT keeps a receiver with a full queue from blocking the poster; that case ends
        // up as a recorded failure below.
        if (sendto(sender, &bigEndian, sizeof bigEndian, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == sizeof bigEndian) {
            continue;
        }
        const int err = errno;
        if (err == ECONNREFUSED || err == ENOENT) {
            // Its process ended without cancelling.
            unlink((*folder + "/" + entry).c_str());
            // With ENOENT the socket file is already gone, so only the registration needed
            // removing.
            if (err == ECONNREFUSED) {
                unlink(address->sun_path);
            }
            continue;
        }
        // If several deliveries fail, the last one is what GWNotifyLastError reports, while the
        // failed status stays set even when later sends succeed.
        fail(err, "notification " + name + " could not reach " + address->sun_path);
        result = kGWNotifyStatusFailed;
    }
    close(sender);
    return result;
}
