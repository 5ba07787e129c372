#include "GWUsers.h"

#include <gtest/gtest.h>

TEST(GWUsers, UserNameForUserIDNamesKnownAccountsOnly)
{
    EXPECT_EQ(GWUserNameForUserID(0), "root");
    // Far above any id the system hands out.
    EXPECT_FALSE(GWUserNameForUserID(4000000000u).has_value());
}
