/*
 * Checks how a file is shown to the user: first by asking the file manager over the bus, then, if
 * that fails, by opening its folder. Scripts that record their arguments replace both tools, so
 * the tests can see which was called and with what.
 */
#include "GWReveal.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(GWReveal, FileURLsKeepBusArgumentsWhole)
{
    EXPECT_EQ(GWReveal::fileURL("/home/a/KestrovaLogs_20240103_040506Z.zip"),
              "file:///home/a/KestrovaLogs_20240103_040506Z.zip");
    // A comma separates array elements in the bus argument, so it must be escaped. The percent
    // sign becomes %25, and the accented letter is escaped byte by byte.
    EXPECT_EQ(GWReveal::fileURL("/tmp/a b,c%d\xc3\xa9.zip"), "file:///tmp/a%20b%2Cc%25d%C3%A9.zip");
    auto arguments = GWReveal("/bin/true", "").showItemsArguments("/tmp/x,y.zip");
    EXPECT_EQ(arguments.at(arguments.size() - 2), "array:string:file:///tmp/x%2Cy.zip");
    EXPECT_EQ(arguments.back(), "string:");
}

TEST(GWReveal, AsksTheFileManagerElseOpensTheFolder)
{
    KVTemporaryFolder tmp("gwreveal-");
    std::string file = tmp.write("saved/report.zip", "PK");
    std::string busRecord = tmp / "bus";
    std::string openRecord = tmp / "open";
    std::string answering = tmp.writeScript("bus-ok", "printf '%s\\n' \"$@\" > '" + busRecord + "'");
    // Records the call and then exits with 1, which has to trigger the fallback.
    std::string silent = tmp.writeScript("bus-none", "printf '%s\\n' \"$@\" > '" + busRecord + "'; exit 1");
    std::string opener = tmp.writeScript("opener", "printf '%s\\n' \"$@\" > '" + openRecord + "'");

    EXPECT_TRUE(GWReveal(answering, opener).selectFile(file));
    EXPECT_NE(KVReadFile(busRecord).find("org.freedesktop.FileManager1.ShowItems\narray:string:file://" + file),
              std::string::npos)
        << KVReadFile(busRecord);
    EXPECT_EQ(KVReadFile(openRecord), "") << "the file manager answered";

    EXPECT_TRUE(GWReveal(silent, opener).selectFile(file));
    // The opener receives the folder, not the file; the newline comes from printf.
    EXPECT_EQ(KVReadFile(openRecord), tmp / "saved\n");

    ::unlink(openRecord.c_str());
    ::unlink(busRecord.c_str());
    // Both records were deleted just above, so any text in them now would come from the call
    // below.
    std::string reason;
    EXPECT_FALSE(GWReveal(answering, opener).selectFile(tmp / "saved/missing.zip", &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(KVReadFile(busRecord) + KVReadFile(openRecord), "") << "nothing is shown for a missing file";
}

}  // namespace
