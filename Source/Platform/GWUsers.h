#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Elevation through pkexec or sudo replaces the real user id, so the account
// that asked for the privileged run is read from what the elevation tool left
// behind: PKEXEC_UID, else SUDO_UID, else the real user id. A value counts only
// when it is a plain number that names an existing account.
std::optional<uid_t> GWInvokingUserID();

// Same rule over an explicit environment lookup, for tests.
std::optional<uid_t> GWInvokingUserIDFrom(const char* pkexecUID, const char* sudoUID, uid_t realUID);

// The primary group of an account, none when the account does not exist.
std::optional<gid_t> GWPrimaryGroupForUserID(uid_t uid);

// Every group the account belongs to, its primary group first; empty when
// the account does not exist. Safe to call from several threads.
std::vector<gid_t> GWGroupIDsForUserID(uid_t uid);

// The account names a group lists as its members (an account whose primary
// group it is need not be listed); none for an unknown group name.
std::optional<std::vector<std::string>> GWMemberNamesForGroupName(const std::string& name);

// Home folder of a named account as the account database has it (not below
// any system root); none for an unknown name.
std::optional<std::string> GWHomeDirectoryForUserName(const std::string& name);

// Home folder of an account by id; none when unknown.
std::optional<std::string> GWHomeDirectoryForUserID(uid_t uid);

// Login name of an account by id; none when unknown.
std::optional<std::string> GWUserNameForUserID(uid_t uid);
