#pragma once

// A test body run in a child process with a mount namespace of its own, in
// which one mount is made first (a test file bound over a system one, a small
// file system on a test folder), so that the test process's view stays as it
// was:
//
//     int failures = KVResultInPrivateMount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr, [&] {
//         return GWMemberNamesForGroupName("kvpair") == expected ? 0 : 1;
//     });
//     if (failures == kKVNoPrivateMounts) {
//         GTEST_SKIP() << "no private mount namespace here";
//     }
//     EXPECT_EQ(failures, 0) << "failed lookups (bits: ...)";

#include <functional>

// The result when this system gives no private mount namespace, or the mount
// cannot be made in it. A body's own results stay clear of it.
inline constexpr int kKVNoPrivateMounts = 77;

// The body's result, as the child's exit status (0-255); kKVNoPrivateMounts
// when there is no private mount namespace; -1 when the child could not be
// run or did not exit.
int KVResultInPrivateMount(const char* source, const char* target, const char* type, unsigned long flags,
                           const char* data, const std::function<int()>& body);
