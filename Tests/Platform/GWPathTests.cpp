/*
 * Runs GWPath's string operations over tables of inputs and expected results, so a new edge case
 * is one more row and a failing row is named by its input. It covers standardizing, expanding a
 * leading tilde, taking paths apart and putting them together. The tilde test alone depends on its
 * surroundings: it sets HOME itself and takes the expected home of a named user from the running
 * machine.
 */
#include "GWPath.h"
#include "GWUsers.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

struct Pair {
    const char* input;
    const char* expected;
};


}  // namespace

TEST(GWPath, Standardizing)
{
    // "/a/b/../../.." drops b, then a, and then stays at the root. A relative path has no such
    // floor: in "../a/../../b" the a cancels one "..", and the other two stay. A path that cancels
    // out becomes ".", but an empty one stays empty. "..." and "..b" are ordinary names.
    const Pair cases[] = {
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/../etc", "/etc"},
        {"/tmp/x/", "/tmp/x"},
        {"//", "/"},
        {"/", "/"},
        {"", ""},
        {"a/b/..", "a"},
        {"a/..", "."},
        {"./a", "a"},
        {"../a/../../b", "../../b"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
        {"~/x/../y", "~/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWPath::stringByStandardizingPath(c.input), c.expected) << c.input;
    }
}

TEST(GWPath, TildeExpansion)
{
    // The closing slash is part of the test: "~" has to lose it, and "~/Library/x" must not get
    // two in a row.
    KVScopedEnvironment home("HOME", "/home/tester/");
    std::string rootHome = GWHomeDirectoryForUserName("root").value_or("/root");
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"~", "/home/tester"},
        {"~/", "/home/tester/"},
        {"~/Library/x", "/home/tester/Library/x"},
        {"~root", rootHome},
        {"~root/.config", rootHome + "/.config"},
        {"~no-such-user-kv/x", "~no-such-user-kv/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"x~", "x~"},
        {"", ""},
    };
    // A tilde counts only as the first character, and an unknown user name leaves the path as it
    // was.
    for (const auto& c : cases) {
        EXPECT_EQ(GWPath::stringByExpandingTildeInPath(c.input), c.expected) << c.input;
    }

    // A relative HOME is not trusted; the account database answers.
    KVScopedEnvironment relative("HOME", "relative/home");
    // If the account has no entry either, the expected answer is an empty string.
    EXPECT_EQ(GWPath::homeDirectory(), GWHomeDirectoryForUserID(::geteuid()).value_or(""));
}

TEST(GWPath, Components)
{
    const struct {
        const char* path;
        const char* last;
        const char* parent;
        const char* extension;
        const char* withoutExtension;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b", "txt", "/a/b/c"},
        {"/a/b/", "b", "/a", "", "/a/b"},
        {"/a", "a", "/", "", "/a"},
        {"/", "/", "/", "", "/"},
        {"a", "a", "", "", "a"},
        {"", "", "", "", ""},
        {"x.tar.gz", "x.tar.gz", "", "gz", "x.tar"},
        {"/a.b/c", "c", "/a.b", "", "/a.b/c"},
        {"/home/.profile", ".profile", "/home", "", "/home/.profile"},
        {"dir//file.ZIP", "file.ZIP", "dir", "ZIP", "dir//file"},
        {"name.", "name.", "", "", "name."},
    };
    // An extension needs text on both sides of the last dot, so ".profile" and "name." have none,
    // and the dot in the folder of "/a.b/c" does not count. Removing an extension keeps the double
    // slash of "dir//file.ZIP".
    for (const auto& c : cases) {
        EXPECT_EQ(GWPath::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(GWPath::stringByDeletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(GWPath::pathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(GWPath::stringByDeletingPathExtension(c.path), c.withoutExtension) << c.path;
    }
}

TEST(GWPath, AppendingExtensionAndComponents)
{
    const struct {
        const char* path;
        const char* extension;
        const char* expected;
    } extensions[] = {
        {"/tmp/diag", "zip", "/tmp/diag.zip"},
        {"/tmp/x.ZIP", "zip", "/tmp/x.ZIP.zip"},
        {"/tmp/dir/", "zip", "/tmp/dir.zip"},
        {"d1234", "txt", "d1234.txt"},
        {"", "zip", ""},
        {"/", "zip", "/"},
        {"a", "b/c", "a"},
    };
    // A closing slash goes before the extension is added. The path comes back unchanged when it is
    // empty or the root, or when the extension contains a slash.
    for (const auto& c : extensions) {
        EXPECT_EQ(GWPath::stringByAppendingPathExtension(c.path, c.extension), c.expected) << c.path;
    }

    const struct {
        const char* path;
        const char* component;
        const char* expected;
    } joins[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a//", "/b", "/a/b"}, {"/", "etc", "/etc"},
        {"", "b", "b"},      {"a", "", "a"},       {"a", "b/c", "a/b/c"}, {"a/", "/", "a"},
    };
    // One slash ends up at the joint, however many the two sides bring; "a/" with "/" adds nothing
    // and loses its own.
    for (const auto& c : joins) {
        EXPECT_EQ(GWPath::stringByAppendingPathComponent(c.path, c.component), c.expected)
            << c.path << " + " << c.component;
    }

    // The root is a component of its own, which is how the joined form below gets its leading
    // slash back.
    EXPECT_EQ(GWPath::pathComponents("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(GWPath::pathComponents("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(GWPath::pathWithComponents({"/", "a", "b"}), "/a/b");
    EXPECT_EQ(GWPath::pathWithComponents({"Logs", "CUPS", "error_log"}), "Logs/CUPS/error_log");
}
