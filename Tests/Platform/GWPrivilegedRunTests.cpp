#include "GWPrivilegedRun.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(GWPrivilegedRun, ElevationStatusesAndLaunchFailures)
{
    KVTemporaryFolder tmp("gwpriv-");
    struct Case {
        const char* what;
        const char* elevationBody;
        GWPrivilegedRun::Result result;
        int status;
    } cases[] = {
        {"the program ran", "exec \"$@\"", GWPrivilegedRun::Result::Completed, 3},
        {"dismissed or not authorised", "exit 126", GWPrivilegedRun::Result::NotAuthorized, 126},
        {"authentication failed", "exit 127", GWPrivilegedRun::Result::NotAuthorized, 127},
    };
    std::string program = tmp.writeScript("program", "printf 'said\\n'; exit 3");
    for (const auto& c : cases) {
        GWPrivilegedRun run({tmp.writeScript("elevate", c.elevationBody)});
        auto outcome = run.run(program, {});
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.output, c.result == GWPrivilegedRun::Result::Completed ? "said\n" : "") << c.what;
    }

    auto missing = GWPrivilegedRun({tmp / "no-such-tool"}).run(program, {});
    EXPECT_EQ(missing.result, GWPrivilegedRun::Result::LaunchFailed);
    EXPECT_FALSE(missing.reason.empty());
    auto missingByName = GWPrivilegedRun({"kestrova-no-such-elevation-tool"}).run(program, {});
    EXPECT_EQ(missingByName.result, GWPrivilegedRun::Result::LaunchFailed);
    // Run directly, a program's own 126 is just its status.
    auto direct = GWPrivilegedRun({}).run(tmp.writeScript("direct", "exit 126"), {});
    EXPECT_EQ(direct.result, GWPrivilegedRun::Result::Completed);
    EXPECT_EQ(direct.status, 126);
}

TEST(GWPrivilegedRun, PassesArgumentsAndWaitsThroughMuchOutput)
{
    KVTemporaryFolder tmp("gwpriv-");
    std::string record = tmp / "arguments";
    // More output than a pipe holds: the run must keep reading to the end.
    std::string program =
        tmp.writeScript("program", "printf '%s\\n' \"$@\" > '" + record +
                                       "'; echo answer; head -c 1000000 /dev/zero; echo done > '" + record + ".end'");
    GWPrivilegedRun run({tmp.writeScript("elevate", "exec \"$@\"")});
    EXPECT_EQ(run.commandLine(program, {"--gatherLogs", "/a b/c.zip", "user"}),
              (std::vector<std::string>{tmp / "elevate", program, "--gatherLogs", "/a b/c.zip", "user"}));
    auto outcome = run.run(program, {"--gatherLogs", "/a b/c.zip", "user"});
    EXPECT_EQ(outcome.result, GWPrivilegedRun::Result::Completed);
    EXPECT_EQ(KVReadFile(record), "--gatherLogs\n/a b/c.zip\nuser\n");
    EXPECT_EQ(KVReadFile(record + ".end"), "done\n") << "the run returned before the program ended";
    // Only the start of it is kept.
    EXPECT_EQ(outcome.output.size(), GWPrivilegedRun::kOutputKept);
    EXPECT_TRUE(outcome.output.starts_with("answer\n"));
}

TEST(GWPrivilegedRun, DefaultIsPkexecUnlessRoot)
{
    auto command = GWPrivilegedRun::defaultElevationCommand();
    if (::geteuid() == 0) {
        EXPECT_TRUE(command.empty());
    } else {
        ASSERT_EQ(command.size(), 1u);
        EXPECT_NE(command[0].find("pkexec"), std::string::npos);
    }
}

}  // namespace
