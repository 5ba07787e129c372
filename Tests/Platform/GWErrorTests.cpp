/*
 * Checks that an errno value wrapped by GWError::posix gives the expected domain, code and
 * description text.
 */
#include "GWError.h"

#include <cerrno>
#include <gtest/gtest.h>

TEST(GWError, PosixDescriptionNamesDomainCodeAndReason)
{
    GWError error = GWError::posix(ENOENT);
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.description(), "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"");
}
