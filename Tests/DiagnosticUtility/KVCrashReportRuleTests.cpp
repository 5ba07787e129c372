// Which crash, hang and spin reports of the system's report folder reach the
// archive: those named for Kestrova and those that mention its identifier,
// whatever their ending; reports of other programs stay out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KVGatheringRun.h"
#include "KVTestFiles.h"

TEST(KVCrashReportRule, OnlyReportsThatConcernKestrovaAreTaken)
{
    KVTemporaryFolder work("kvreports-");
    const std::string reports = work / "sysroot/var/crash";
    const std::string other = "Process: Preview\nIdentifier: com.example.preview\n";
    const std::string marked = "Process: Preview\nLoaded: com.holvek.kestrova.plugin\n";
    for (const char* ending : {"crash", "hang", "diag", "spin", "plist"}) {
        KVWriteFile(reports + "/Preview_2014-01-01." + ending, other);
        KVWriteFile(reports + "/Mail_2014-01-02." + ending, marked);
    }
    KVWriteFile(reports + "/Kestrova_2014-01-03.spin", "Process: Kestrova\n");
    KVWriteFile(reports + "/Kestrova_2014-01-04.hang", "Process: Kestrova\n");

    KVGatheringRun run(work.path());
    run.setSystemRoot(work / "sysroot");
    ASSERT_TRUE(run.gather(false, "Reports")) << run.lastError();
    EXPECT_EQ(KVFileNamesIn(run.unzipped() + "/DiagnosticReports/System"),
              (std::vector<std::string>{"Kestrova_2014-01-03.spin", "Kestrova_2014-01-04.hang", "Mail_2014-01-02.crash",
                                        "Mail_2014-01-02.diag", "Mail_2014-01-02.hang", "Mail_2014-01-02.plist",
                                        "Mail_2014-01-02.spin"}));
}
