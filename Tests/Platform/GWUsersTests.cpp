#include "GWUsers.h"
#include "KVPrivateMount.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <vector>

TEST(GWUsers, UserNameForUserIDNamesKnownAccountsOnly)
{
    EXPECT_EQ(GWUserNameForUserID(0), "root");
    // Far above any id the system hands out.
    EXPECT_FALSE(GWUserNameForUserID(4000000000u).has_value());
}

TEST(GWUsers, MemberNamesForGroupNameListsTheGroupsOwnEntry)
{
    // The long member list is longer than the buffer size the system suggests
    // for a group entry.
    std::string longMembers;
    for (int i = 0; i < 200; ++i) {
        longMembers += (i ? "," : "") + std::string("kvmember") + std::to_string(i);
    }
    KVTemporaryFolder dir("gwusers-");
    const std::string groupFile = dir.write("group", KVReadFile("/etc/group") + "kvpair:x:4300:ann,bob\n" +
                                                         "kvnobody:x:4301:\n" + "kvlong:x:4302:" + longMembers + "\n");

    // The child sees the file in place of /etc/group through a private mount.
    int failures = KVResultInPrivateMount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr, [] {
        int failed = 0;
        failed |= GWMemberNamesForGroupName("kvpair") == std::vector<std::string>{"ann", "bob"} ? 0 : 1;
        failed |= GWMemberNamesForGroupName("kvnobody") == std::vector<std::string>{} ? 0 : 2;
        auto many = GWMemberNamesForGroupName("kvlong");
        failed |= many && many->size() == 200 && many->back() == "kvmember199" ? 0 : 4;
        failed |= GWMemberNamesForGroupName("kv-no-such-group").has_value() ? 8 : 0;
        failed |= GWMemberNamesForGroupName("").has_value() ? 16 : 0;
        return failed;
    });
    if (failures == kKVNoPrivateMounts) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(failures, 0) << "failed lookups (bits: members, no members, long list, unknown, empty name)";
}
