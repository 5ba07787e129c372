/*
 * Looks up accounts and groups in the system's account database and works out which account asked
 * for a privileged run. The id, name and group-member lookups meet in lookUpEntry, which owns the
 * buffer and the retries; what leaves it is a copy, so results hold no pointers into a buffer that
 * is gone. A failed lookup and a missing entry look the same to callers. The functions keep no
 * state between calls, so each question goes to the database again.
 */
#include "GWUsers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Owned copies of the passwd fields used here. A null name or home from the database becomes an
// empty string, so callers test empty() and not for null.
struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
};

// The size the system suggests (sysconf(sizeName)) is only a starting point:
// an entry with long fields (a long comment or home path, a long member list,
// as directory services hand out) needs more, which the lookup reports as
// ERANGE rather than as a missing entry. take copies what is wanted out of the
// entry before its buffer goes.
template <class Entry, class Lookup, class Take>
auto lookUpEntry(int sizeName, Lookup lookup, Take take) -> std::optional<decltype(take(std::declval<const Entry&>()))>
{
    constexpr size_t kLargestBuffer = size_t(1) << 20;
    long suggested = sysconf(sizeName);
    // sysconf answers -1 when it has no size to suggest; cast unchecked, that would ask for an
    // enormous buffer.
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
    for (;;) {
        std::vector<char> buffer(size);
        Entry entry{};
        Entry* found = nullptr;
        int result = lookup(&entry, buffer.data(), buffer.size(), &found);
        // A signal cut the lookup short. The size was not at fault, so the same one is tried
        // again.
        if (result == EINTR) {
            continue;
        }
        // Starting from 1024 bytes the size goes 2048, 4096 and so on to 1048576; ERANGE at that
        // size falls through to none below. Without the bound, a lookup that kept answering ERANGE
        // would grow the buffer without end.
        if (result == ERANGE && size < kLargestBuffer) {
            size *= 2;
            continue;
        }
        // For a missing entry the reentrant calls return 0 and leave found null, so the result
        // code alone does not show that there is an entry to read.
        if (result != 0 || found == nullptr) {
            return std::nullopt;
        }
        return take(*found);
    }
}

// Takes a passwd lookup with its key already bound, so searching by id and by name share one
// conversion to Account.
template <class Lookup>
std::optional<Account> lookUpAccount(Lookup lookup)
{
    return lookUpEntry<passwd>(_SC_GETPW_R_SIZE_MAX, lookup, [](const passwd& found) {
        return Account{found.pw_uid, found.pw_gid, found.pw_name ? found.pw_name : "", found.pw_dir ? found.pw_dir : ""};
    });
}

std::optional<Account> accountByID(uid_t uid)
{
    return lookUpAccount([uid](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

std::optional<Account> accountByName(const std::string& name)
{
    if (name.empty()) {
        return std::nullopt;
    }
    return lookUpAccount([&name](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

// A decimal account number with nothing around it; anything else is ignored
// rather than half-parsed.
std::optional<uid_t> parseUID(const char* text)
{
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    // Checked before strtoull, which would skip leading blanks and accept a sign: "-1" would wrap
    // round to the largest value.
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
    }
    errno = 0;
    unsigned long long value = std::strtoull(text, nullptr, 10);
    // uid_t(-1) means "no id" to calls such as setreuid, so it is refused with everything above
    // it: with a 32-bit uid_t, 4294967294 is the last number accepted. errno catches numbers too
    // long for unsigned long long.
    if (errno != 0 || value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

}  // namespace

std::optional<uid_t> GWInvokingUserIDFrom(const char* pkexecUID, const char* sudoUID, uid_t realUID)
{
    // A candidate that is unset, malformed or names no account passes the turn to the next: "abc"
    // and "1000" give 1000 if that account exists.
    for (const char* candidate : {pkexecUID, sudoUID}) {
        if (auto uid = parseUID(candidate); uid && accountByID(*uid)) {
            return uid;
        }
    }
    if (accountByID(realUID)) {
        return realUID;
    }
    return std::nullopt;
}

std::optional<uid_t> GWInvokingUserID()
{
    return GWInvokingUserIDFrom(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), getuid());
}

std::optional<gid_t> GWPrimaryGroupForUserID(uid_t uid)
{
    if (auto account = accountByID(uid)) {
        return account->gid;
    }
    return std::nullopt;
}

std::optional<std::string> GWHomeDirectoryForUserName(const std::string& name)
{
    if (auto account = accountByName(name); account && !account->home.empty()) {
        return account->home;
    }
    return std::nullopt;
}

std::optional<std::string> GWHomeDirectoryForUserID(uid_t uid)
{
    if (auto account = accountByID(uid); account && !account->home.empty()) {
        return account->home;
    }
    return std::nullopt;
}

std::optional<std::string> GWUserNameForUserID(uid_t uid)
{
    if (auto account = accountByID(uid); account && !account->name.empty()) {
        return account->name;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> GWMemberNamesForGroupName(const std::string& name)
{
    if (name.empty()) {
        return std::nullopt;
    }
    return lookUpEntry<group>(
        _SC_GETGR_R_SIZE_MAX,
        [&name](group* entry, char* buffer, size_t size, group** found) {
            return getgrnam_r(name.c_str(), entry, buffer, size, found);
        },
        [](const group& found) {
            std::vector<std::string> members;
            // gr_mem ends with a null pointer. A group that lists nobody gives an empty vector,
            // which callers can tell from the none of an unknown group.
            for (char** member = found.gr_mem; member && *member; ++member) {
                members.emplace_back(*member);
            }
            return members;
        });
}

std::vector<gid_t> GWGroupIDsForUserID(uid_t uid)
{
    auto account = accountByID(uid);
    if (!account) {
        return {};
    }
    // getgrouplist keeps no static state; it reports a short buffer by
    // returning -1 with the count it needs.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    for (int attempt = 0; attempt < 8; ++attempt) {
        int wanted = static_cast<int>(groups.size());
        // The call overwrites count, so it is set to the true capacity before each attempt.
        count = wanted;
        if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // An account in 100 groups fails with 64 slots and reports 100; max(100, 128) makes the
        // next attempt 128. Doubling still makes progress if the reported count is no larger than
        // before.
        groups.resize(static_cast<size_t>(std::max(count, wanted * 2)));
    }
    // Eight attempts, the last with at least 8192 slots, were too small; the primary group is the
    // part known for certain.
    return {account->gid};
}
