#include "GWPrivilegedRun.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <chrono>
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

// What pkexec says on standard error for each way it refuses, and a tool
// that asks on the terminal (as pkexec's own text agent and sudo do when no
// graphical agent answers): each is told apart, and the terminal prompt ends
// the run at once instead of waiting for a password nobody types.
TEST(GWPrivilegedRun, TellsWhyTheRightWasNotGranted)
{
    KVTemporaryFolder tmp("gwpriv-");
    using Refusal = GWPrivilegedRun::Refusal;
    struct Case {
        const char* what;
        const char* elevationBody;
        Refusal refusal;
    } cases[] = {
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
         Refusal::Dismissed},
        {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; echo >&2; "
                           "echo 'This incident has been reported.' >&2; exit 127",
         Refusal::NotAuthorized},
        {"no agent", "echo \"Error creating textual authentication agent: Error opening current controlling "
                     "terminal for the process (\\`/dev/tty'): No such device or address\" >&2; exit 127",
         Refusal::NoAgent},
        {"no polkit daemon", "echo 'Error getting authority: Error initializing authority: Could not connect: No "
                             "such file or directory' >&2; exit 127",
         Refusal::NoAuthority},
        {"silent 126", "exit 126", Refusal::Dismissed},
        {"asks on the terminal", "printf 'Password: ' > /dev/tty; read -r answer < /dev/tty; exec \"$@\"",
         Refusal::AskedOnTerminal},
    };
    std::string program = tmp.writeScript("program", "echo ran > '" + (tmp / "ran") + "'");
    for (const auto& c : cases) {
        GWPrivilegedRun run({tmp.writeScript("elevate", c.elevationBody)});
        auto outcome = run.run(program, {});
        EXPECT_EQ(outcome.result, GWPrivilegedRun::Result::NotAuthorized) << c.what;
        EXPECT_EQ(outcome.refusal, c.refusal) << c.what;
        EXPECT_FALSE(outcome.reason.empty()) << c.what;
    }
    EXPECT_EQ(KVReadFile(tmp / "ran"), "") << "the program ran after a refusal";

    // The program's own standard error is kept apart from its output.
    GWPrivilegedRun run({tmp.writeScript("elevate", "exec \"$@\"")});
    auto outcome = run.run(tmp.writeScript("speaks", "echo out; echo 'kestrova-diag: one' >&2; echo 'kestrova-diag: "
                                                      "the reason  ' >&2; echo >&2; exit 1"),
                           {});
    EXPECT_EQ(outcome.result, GWPrivilegedRun::Result::Completed);
    EXPECT_EQ(outcome.output, "out\n");
    EXPECT_EQ(outcome.errorOutput, "kestrova-diag: one\nkestrova-diag: the reason  \n\n");
    EXPECT_EQ(GWPrivilegedRun::lastLineOf(outcome.errorOutput), "kestrova-diag: the reason");
}

// A stopped run hangs up its terminal: the program that leads the session
// gets SIGHUP even where no signal of the caller could reach it, ends as it
// handles that, and the run waits for it before it returns.
TEST(GWPrivilegedRun, StopHangsUpTheRunAndWaitsForItsEnd)
{
    KVTemporaryFolder tmp("gwpriv-");
    const std::string started = tmp / "started";
    const std::string cleaned = tmp / "cleaned";
    // The program stands in for the gathering: on SIGHUP it cleans up, slowly,
    // and exits 1; left alone it would run for a minute.
    std::string program = tmp.writeScript(
        "program", "trap 'sleep 0.3; echo yes > \"" + cleaned + "\"; exit 1' HUP\n"
                   "echo > '" + started + "'\n"
                   "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; exit 0\n");
    for (const char* body : {"exec \"$@\"", "\"$@\"; exit $?"}) {
        SCOPED_TRACE(body);
        ::unlink(started.c_str());
        ::unlink(cleaned.c_str());
        GWPrivilegedRun run({tmp.writeScript("elevate", body)});
        auto begun = std::chrono::steady_clock::now();
        auto outcome = run.run(program, {}, [&] { return ::access(started.c_str(), F_OK) == 0; });
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
        EXPECT_EQ(outcome.result, GWPrivilegedRun::Result::Stopped);
        if (std::string(body).starts_with("exec")) {
            EXPECT_EQ(outcome.status, 1) << outcome.reason;
            EXPECT_EQ(KVReadFile(cleaned), "yes\n") << "the run returned before the program had cleaned up";
        } else {
            // A shell that leads the session and waits for the program ends
            // at the hang-up; the program, left without it, is then stopped
            // with the rest of the group.
            EXPECT_NE(outcome.status, 0) << outcome.reason;
        }
    }
}

TEST(GWPrivilegedRun, DefaultIsPkexecUnlessRoot)
{
    auto command = GWPrivilegedRun::defaultElevationCommand();
    if (::geteuid() == 0) {
        EXPECT_TRUE(command.empty());
    } else {
        ASSERT_EQ(command.size(), 1u);
        // Searches within the string, so a bare name and a full path both pass.
        EXPECT_NE(command[0].find("pkexec"), std::string::npos);
    }
}

}  // namespace
