// The direct test page followed to its end against a private scheduler: a
// queue whose printer prints it, and a queue whose backend always fails.

#include "KVDesktopSchedulerTest.h"

#include <QLabel>
#include <QPushButton>

namespace {

using Outcome = KVPrintJobFollower::Outcome;

// A device that refuses every job the way a broken printer's backend does:
// it reports the failure and exits with the "failed" status, which the
// queue's abort-job policy turns into an aborted job.
constexpr const char* kJammedBackend =
    "if [ $# -eq 0 ]; then echo 'direct kvjammed \"Unknown\" \"Jammed test device\"'; exit 0; fi\n"
    "echo 'ERROR: the test device is jammed' >&2\n"
    "exit 1\n";

// The job's state and reasons as the client library reads them from the
// scheduler: the truth the status line is held to.
std::pair<int, std::string> schedulerJobState(const KVCupsTestServer& server, int jobId)
{
    std::pair<int, std::string> state{0, ""};
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000,
                                nullptr);
    if (http == nullptr) {
        return state;
    }
    std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ipp_t* response = cupsDoRequest(http, request, "/jobs/");
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
        state.first = ippGetInteger(a, 0);
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(a); ++i) {
            std::string reason = ippGetString(a, i, nullptr);
            if (reason != "none") {
                state.second += (state.second.empty() ? "" : ", ") + reason;
            }
        }
    }
    ippDelete(response);
    httpClose(http);
    return state;
}

class KVDesktopTestPageTest : public KVDesktopSchedulerTest {
protected:
    void SetUp() override
    {
        server.addBackend("kvjammed", kJammedBackend);
        KVDesktopSchedulerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        log = std::make_unique<KVCapturedLog>(world.folder() / "log.txt");
    }

    void TearDown() override
    {
        delegate.reset();
        log.reset();
        KVDesktopSchedulerTest::TearDown();
    }

    // Prints the test page to the queue and waits for the follow to end
    // (the follow itself gives up after a minute).
    void printAndFollow(const std::string& queue)
    {
        select(queue);
        ASSERT_TRUE(delegate->sendTestPageDirectButton->isEnabled());
        delegate->sendTestPageDirectButton->click();
        EXPECT_FALSE(delegate->testPageStatusLabel->isHidden()) << "the status line shows once a page is sent";
        EXPECT_EQ(delegate->testPageStatus().rfind("The test page was sent to ", 0), 0u) << delegate->testPageStatus();
        ASSERT_TRUE(KVPumpUntil([&] { return delegate->lastTestPageReport().has_value(); }, 120.0))
            << delegate->testPageStatus();
    }

    // The lines of the captured log that mention the job's end.
    std::string followLines() const
    {
        std::string lines;
        std::string text = log->text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            std::string line = text.substr(start, end - start);
            if (line.find("test page job ") != std::string::npos) {
                lines += line + "\n";
            }
            start = end + 1;
        }
        return lines;
    }

    std::unique_ptr<KVCapturedLog> log;
};

TEST_F(KVDesktopTestPageTest, PrintedPageIsFollowedToCompleted)
{
    ASSERT_TRUE(server.addIppEvePrinter("FrontDesk")) << server.lastError();
    lpadmin({"-p", "FrontDesk", "-D", "Front Desk Printer", "-o", "printer-is-shared=true"});
    openWindow();
    printAndFollow("FrontDesk");

    const auto& report = *delegate->lastTestPageReport();
    EXPECT_EQ(report.outcome, Outcome::Completed) << report.summary();
    auto [state, reasons] = schedulerJobState(server, report.jobId);
    EXPECT_EQ(state, IPP_JSTATE_COMPLETED);
    EXPECT_EQ(report.status.reasonsText(), reasons);
    std::string shown = "completed" + (reasons.empty() ? "" : " (" + reasons + ")");
    EXPECT_EQ(delegate->testPageStatus(), "Job " + std::to_string(report.jobId) + " was printed on Front Desk Printer.")
        << "the line says it in plain words";
    EXPECT_EQ(delegate->testPageStatusDetail(), shown) << "the scheduler's own words stay at hand";

    std::string lines = followLines();
    EXPECT_NE(lines.find("INFO - "), std::string::npos) << lines;
    EXPECT_NE(lines.find(": test page job " + std::to_string(report.jobId) + " on FrontDesk: " + shown),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
}

TEST_F(KVDesktopTestPageTest, PageOnAFailingBackendIsFollowedToAborted)
{
    lpadmin({"-p", "Jammed", "-E", "-v", "kvjammed:/front-tray", "-D", "Jammed Printer", "-o", "printer-is-shared=true",
             "-o", "printer-error-policy=abort-job"});
    openWindow();
    printAndFollow("Jammed");

    const auto& report = *delegate->lastTestPageReport();
    EXPECT_EQ(report.outcome, Outcome::Aborted) << report.summary();
    auto [state, reasons] = schedulerJobState(server, report.jobId);
    EXPECT_EQ(state, IPP_JSTATE_ABORTED);
    EXPECT_FALSE(reasons.empty());
    EXPECT_EQ(report.status.reasonsText(), reasons);
    std::string shown = "aborted (" + reasons + "): the test device is jammed";
    EXPECT_EQ(delegate->testPageStatus(),
              "Job " + std::to_string(report.jobId) + " was not printed on Jammed Printer: the test device is jammed.")
        << "a page that did not print says why, in the backend's words";
    EXPECT_EQ(delegate->testPageStatusDetail(), "aborted (" + reasons + ")\nthe test device is jammed");

    std::string lines = followLines();
    EXPECT_NE(lines.find("ERROR - "), std::string::npos) << lines;
    EXPECT_NE(lines.find(": test page job " + std::to_string(report.jobId) + " on Jammed: " + shown),
              std::string::npos)
        << lines;
}

}  // namespace
