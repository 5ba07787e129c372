// The job follower's request octets, its reading of replies, and how a
// follow ends, against a scripted scheduler.

#include "../IPP/KVIPPTestBytes.h"
#include "GWIPPTransport.h"
#include "KVCupsTestServer.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVPrintJobFollower.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Outcome = KVPrintJobFollower::Outcome;

// These are the operation code and value tags IPP defines, written out here as plain numbers. The
// expected octets are built from them, so a wrong constant in the encoder shows up as a difference
// instead of cancelling itself out.
constexpr unsigned kGetJobAttributes = 0x0009;
constexpr unsigned kTagEnum = 0x23;
constexpr unsigned kTagText = 0x41;
constexpr unsigned kTagName = 0x42;
constexpr unsigned kTagKeyword = 0x44;
constexpr unsigned kTagURI = 0x45;

// A reply as a scheduler writes it: the operation group, then the job group
// with the state, its reasons and, when given, the message.
std::vector<uint8_t> jobReply(uint32_t requestId, int32_t state, const std::vector<std::string>& reasons,
                              const std::string& message = {}, const std::string& printerMessage = {})
{
    KVIPPTestBytes bytes;
    // 0x02 opens the job group, so everything written after it belongs to the job and not to the
    // operation. The job-id is 12 in every reply, the same number the followers in these tests are
    // given.
    bytes.header(2, 0, 0x0000, requestId).required("utf-8", "en-us").u8(0x02).integer(0x21, "job-id", 12);
    bytes.integer(kTagEnum, "job-state", state);
    // IPP writes a set of values as one named attribute followed by values without a name. For two
    // reasons the first goes out through attr() with the name and the second through more();
    // naming both would make two attributes. With no reasons the attribute is left out entirely.
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i == 0) {
            bytes.attr(kTagKeyword, "job-state-reasons", reasons[i]);
        } else {
            bytes.more(kTagKeyword, reasons[i]);
        }
    }
    // An empty message leaves its attribute out instead of sending an empty value, so a reply can
    // lack the job's own message and still carry the printer's.
    if (!message.empty()) {
        bytes.attr(kTagText, "job-state-message", message);
    }
    if (!printerMessage.empty()) {
        bytes.attr(kTagText, "job-printer-state-message", printerMessage);
    }
    return bytes.end().data();
}

// A reply with an operation group and no job group. With a status of 0x0000 it also serves as a
// successful answer that lacks job-state.
std::vector<uint8_t> refusal(uint32_t requestId, unsigned status, const std::string& message)
{
    return KVIPPTestBytes()
        .header(2, 0, status, requestId)
        .required("utf-8", "en-us")
        .attr(kTagText, "status-message", message)
        .end()
        .data();
}

TEST(KVPrintJobFollowerTest, GetJobAttributesRequestOctets)
{
    auto request = KVPrintJobFollower::getJobAttributesRequest("ipp://localhost:631/jobs/12", "alice");
    auto octets = KVIPPPacketEncoding::dataRepresentationWithPayload(*request, false);
    // The result is dereferenced below, so the test has to end here if encoding failed.
    ASSERT_TRUE(octets);
    // The comparison is octet for octet, so the order of the attributes and of the requested
    // keywords counts as much as their presence. The request id is copied from the request because
    // it differs from one request to the next. Requests go out as version 1.1, while the scripted
    // replies say 2.0.
    std::vector<uint8_t> expected = KVIPPTestBytes()
                                        .header(1, 1, kGetJobAttributes, request->requestId())
                                        .required("utf-8", "en-us")
                                        .attr(kTagURI, "job-uri", "ipp://localhost:631/jobs/12")
                                        .attr(kTagName, "requesting-user-name", "alice")
                                        .attr(kTagKeyword, "requested-attributes", "job-id")
                                        .more(kTagKeyword, "job-state")
                                        .more(kTagKeyword, "job-state-reasons")
                                        .more(kTagKeyword, "job-state-message")
                                        .more(kTagKeyword, "job-printer-state-message")
                                        .end()
                                        .data();
    EXPECT_EQ(*octets, expected);
    // IPP request ids start at 1, so zero would not be a valid one.
    EXPECT_NE(request->requestId(), 0u);

    auto next = KVPrintJobFollower::getJobAttributesRequest("ipp://localhost:631/jobs/12", "alice");
    EXPECT_NE(next->requestId(), request->requestId()) << "each look is a request of its own";
}

TEST(KVPrintJobFollowerTest, ReadsTheJobStatusFromAReply)
{
    KVPrintJobStatus status;
    std::string error;
    // The 7 in the reply has to match the 7 passed to readJobStatus(), which turns down a reply
    // carrying another request's id.
    auto reply = jobReply(7, 8, {"aborted-by-system", "job-completed-with-errors"}, "Job aborted due to backend errors");
    ASSERT_TRUE(KVPrintJobFollower::readJobStatus(reply, 7, &status, &error)) << error;
    EXPECT_EQ(status.jobState, 8);
    EXPECT_EQ(status.stateName(), "aborted");
    EXPECT_EQ(status.jobStateReasons, (std::vector<std::string>{"aborted-by-system", "job-completed-with-errors"}));
    EXPECT_EQ(status.reasonsText(), "aborted-by-system, job-completed-with-errors");
    EXPECT_EQ(status.message(), "Job aborted due to backend errors");
    EXPECT_TRUE(status.isFinal());

    // The same status object is read into again, so these checks also require the second read to
    // replace what the first left. A kept message or reason from the aborted job would show up in
    // message() or reasonsText().
    reply = jobReply(8, 3, {"none"}, "", "the printer is out of paper");
    ASSERT_TRUE(KVPrintJobFollower::readJobStatus(reply, 8, &status, &error)) << error;
    EXPECT_FALSE(status.isFinal());
    EXPECT_EQ(status.reasonsText(), "") << "the placeholder reason is no reason";
    EXPECT_EQ(status.message(), "the printer is out of paper") << "without a job message, the printer's";
}

TEST(KVPrintJobFollowerTest, RefusesRepliesThatSayNothingOfTheJob)
{
    std::vector<uint8_t> truncated = jobReply(5, 9, {"job-completed-successfully"});
    // The last thing in this reply is the value of job-state-reasons. Taking six octets off
    // reaches past the end tag into that value, so its declared length runs beyond what is left.
    truncated.resize(truncated.size() - 6);
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        // Tells an answer that settles the matter from trouble that may pass. An unknown job
        // (0x0406) is a refusal, and a follow ends on it after one look; a busy server (0x0507), a
        // foreign reply or unreadable octets are not.
        bool refused;
        const char* errorPart;
    } cases[] = {
        {"no such job", refusal(5, 0x0406, "Job #12 does not exist."), true, "0x0406"},
        {"the message of a refusal", refusal(5, 0x0406, "Job #12 does not exist."), true, "Job #12 does not exist."},
        {"a busy server", refusal(5, 0x0507, "busy"), false, "0x0507"},
        {"another request's reply", jobReply(4, 9, {"job-completed-successfully"}), false, "request 4"},
        {"no job-state", refusal(5, 0x0000, "ok"), false, "job-state"},
        {"cut short", truncated, false, "unreadable"},
        {"no octets", {}, false, "unreadable"},
    };
    for (const auto& c : cases) {
        KVPrintJobStatus status;
        std::string error;
        // Starts as the opposite of what is expected, so readJobStatus() has to set the flag in
        // both directions. Where false is expected it begins as true, and a call that left it
        // alone would fail the check.
        bool refused = !c.refused;
        EXPECT_FALSE(KVPrintJobFollower::readJobStatus(c.reply, 5, &status, &error, &refused)) << c.what;
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
        // Zero stands for no state read. The reply to request 4 carries state 9, and even that
        // must not reach the status when the read fails.
        EXPECT_EQ(status.jobState, 0) << c.what;
    }
}

// One answer of the scripted scheduler: a job state with reasons, a refusal,
// or a failed exchange.
struct Answer {
    int32_t state = 0;
    std::vector<std::string> reasons;
    // Zero means no refusal, in which case the state and reasons are sent.
    unsigned refusalStatus = 0;
    // Looked at before the other fields: when it is set no reply is built at all, whatever they
    // hold.
    bool transportFails = false;
};

// "none" is the keyword IPP uses when a job has no particular reason, so a plain state(5) still
// sends a job-state-reasons attribute.
Answer state(int32_t value, std::vector<std::string> reasons = {"none"})
{
    return Answer{value, std::move(reasons)};
}
Answer transportFailure()
{
    // The values are given by position, so the order of the fields in Answer matters here and in
    // the two functions around this one.
    return Answer{0, {}, 0, true};
}
Answer refused(unsigned status)
{
    return Answer{0, {}, status};
}

// Answers each request with the next answer of the script (the last one
// again once it runs out), checking that every request asks for the job.
class ScriptedScheduler {
public:
    // The script needs at least one answer. The index is capped at size() - 1, which for an empty
    // script would wrap round to a huge number.
    explicit ScriptedScheduler(std::vector<Answer> script) : _script(std::move(script)) {}

    KVPrintJobFollower::Exchange exchange()
    {
        // The function holds a pointer to this object, so the scheduler has to outlive the
        // follower that uses it. The tests declare the scheduler first, which destroys it last.
        // Copies of the function share one script position and one count.
        return [this](std::span<const uint8_t> octets, std::string* error) -> std::optional<std::vector<uint8_t>> {
            KVIPPError decoding = kIPPErrorNone;
            auto request = KVIPPPacketDecoding::packetWithDataRepresentation(octets, false, &decoding);
            EXPECT_EQ(decoding, kIPPErrorNone);
            EXPECT_EQ(request->operationCode(), static_cast<int32_t>(kGetJobAttributes));
            EXPECT_EQ(request->stringForKey("job-uri"), "ipp://localhost:631/jobs/12");
            // fetch_add() gives the count before this request. With a script of two answers, four
            // requests take the indexes 0, 1, 1, 1, while the count goes on to 4, so requests()
            // tells of looks beyond the script's end.
            size_t index = std::min(_requests.fetch_add(1), _script.size() - 1);
            const Answer& answer = _script[index];
            if (answer.transportFails) {
                *error = "connection refused";
                return std::nullopt;
            }
            if (answer.refusalStatus != 0) {
                // The reply echoes the id of the request just decoded; with a fixed id the
                // follower would take it for an answer to some other request.
                return refusal(request->requestId(), answer.refusalStatus, "refused");
            }
            return jobReply(request->requestId(), answer.state, answer.reasons);
        };
    }
    size_t requests() const { return _requests; }

private:
    std::vector<Answer> _script;
    // Atomic, so the count stays correct if it is read on one thread while an exchange runs on
    // another.
    std::atomic<size_t> _requests{0};
};

// Each case plays a script to its end and checks the outcome, the number of looks and the states
// reported on the way. The two transport failures before a good answer must not end the follow,
// while kFailuresInARow of them must.
TEST(KVPrintJobFollowerTest, FollowsTheJobToItsEnd)
{
    struct Case {
        const char* what;
        std::vector<Answer> script;
        Outcome outcome;
        // An exact count, because the script repeats its last answer: a look too many after a
        // final state would otherwise pass unnoticed. The unreachable scheduler gives one good
        // look and then the full run of failures, hence 1 + kFailuresInARow.
        size_t requests;
        // The states handed to the callback, not one for each look. The printed job is looked at
        // four times with the states 3, 5, 5, 9, but the unchanged second 5 is not reported again,
        // which leaves 3, 5, 9. Failed looks report nothing.
        std::vector<int32_t> progress;
        const char* summary;
    } cases[] = {
        {"printed",
         {state(3), state(5, {"job-printing"}), state(5, {"job-printing"}), state(9, {"job-completed-successfully"})},
         Outcome::Completed, 4, {3, 5, 9}, "completed (job-completed-successfully)"},
        {"a failing backend", {state(5, {"job-printing"}), state(8, {"aborted-by-system"})}, Outcome::Aborted, 2,
         {5, 8}, "aborted (aborted-by-system)"},
        {"canceled", {state(7, {"job-canceled-by-user"})}, Outcome::Canceled, 1, {7},
         "canceled (job-canceled-by-user)"},
        {"a connection that comes back",
         {transportFailure(), transportFailure(), state(9, {"job-completed-successfully"})}, Outcome::Completed, 3,
         {9}, "completed (job-completed-successfully)"},
        {"a scheduler that cannot be reached", {state(5), transportFailure()}, Outcome::Failed,
         1 + KVPrintJobFollower::kFailuresInARow, {5}, "could not be followed: connection refused"},
        {"a job the scheduler does not know", {refused(0x0406)}, Outcome::Failed, 1, {},
         "could not be followed: the scheduler answered 0x0406"},
        {"a busy scheduler, then the end", {refused(0x0507), state(8, {"aborted-by-system"})}, Outcome::Aborted, 2,
         {8}, "aborted (aborted-by-system)"},
    };
    for (const auto& c : cases) {
        ScriptedScheduler scheduler(c.script);
        KVPrintJobFollower follower(12, "ipp://localhost:631/jobs/12", "alice", scheduler.exchange());
        // A short wait between looks keeps the cases with several requests quick.
        follower.setInterval(1ms);
        std::vector<int32_t> progress;
        auto report = follower.follow([&](const KVPrintJobStatus& status) { progress.push_back(status.jobState); });
        EXPECT_EQ(report.outcome, c.outcome) << c.what;
        EXPECT_EQ(report.jobId, 12) << c.what;
        EXPECT_EQ(scheduler.requests(), c.requests) << c.what;
        EXPECT_EQ(progress, c.progress) << c.what;
        // rfind() with position 0 can only match at the very start, so this asks whether the
        // summary begins with the expected text. More may follow it, such as the message of a
        // refusal.
        EXPECT_EQ(report.summary().rfind(c.summary, 0), 0u) << c.what << ": " << report.summary();
        EXPECT_EQ(report.isSuccess(), c.outcome == Outcome::Completed) << c.what;
    }
}

TEST(KVPrintJobFollowerTest, GivesUpAtTheTimeLimit)
{
    // The single answer is repeated for as long as the follower asks, so the job never reaches a
    // final state and only the time limit can end the follow.
    ScriptedScheduler scheduler({state(5, {"job-printing"})});
    KVPrintJobFollower follower(12, "ipp://localhost:631/jobs/12", "alice", scheduler.exchange());
    follower.setTimeLimit(300ms);
    follower.setInterval(20ms);
    auto started = std::chrono::steady_clock::now();
    auto report = follower.follow();
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(report.outcome, Outcome::TimedOut);
    EXPECT_GE(elapsed, 300ms) << "the limit is waited out";
    // A generous bound for slow machines, yet below the default limit of 60 s, so a follow that
    // ignored setTimeLimit() would still fail here.
    EXPECT_LT(elapsed, 30s);
    EXPECT_GE(scheduler.requests(), 2u);
    EXPECT_EQ(report.status.jobState, 5) << "the last state read is kept";

    // A report filled in by hand checks the wording for the default limit without waiting a minute
    // for it.
    KVPrintJobFollower::Report minute;
    minute.outcome = Outcome::TimedOut;
    minute.timeLimit = KVPrintJobFollower::kDefaultTimeLimit;
    minute.status.jobState = 5;
    minute.status.jobStateReasons = {"job-printing"};
    EXPECT_EQ(minute.summary(), "still processing after 60 s (job-printing)");
}

// The status line's words for each state a job passes through and each way
// a follow ends: no IPP keyword reaches the reader, and a job that did not
// print says why.
TEST(KVPrintJobFollowerTest, SaysWhereTheJobIsInPlainWords)
{
    struct StateCase {
        int32_t state;
        std::vector<std::string> reasons;
        // When given, the printer's own message replaces the words derived from the reason. "Out
        // of paper. " loses its trailing full stop and space before the sentence adds its own, so
        // the result ends in a single full stop.
        std::string printerMessage;
        const char* sentence;
    } states[] = {
        {0, {}, "", "The test page was sent to Front Desk as job 12."},
        {3, {"none"}, "", "Job 12 is waiting to print on Front Desk."},
        {4, {"job-hold-until-specified"}, "", "Job 12 is held on Front Desk until someone releases it."},
        {5, {"job-printing"}, "", "Job 12 is printing on Front Desk."},
        {6, {"printer-stopped"}, "", "Job 12 has stopped on Front Desk: the printer is stopped."},
        {6, {"printer-stopped"}, "Out of paper. ", "Job 12 has stopped on Front Desk: Out of paper."},
    };
    for (const auto& c : states) {
        // A fresh status for each case, so nothing carries over. State 0, where no reply has been
        // read yet, gives the sentence that the page was sent.
        KVPrintJobStatus status;
        status.jobState = c.state;
        status.jobStateReasons = c.reasons;
        status.jobPrinterStateMessage = c.printerMessage;
        EXPECT_EQ(status.sentence(12, "Front Desk"), c.sentence) << c.state;
    }

    // What the sentence draws on depends on the outcome. For an aborted job a message comes before
    // the reasons, and document-format-error before the general aborted-by-system. A timed-out
    // follow speaks of the last state read, and a failed one gives the failure text, even though
    // its last state here was 5.
    struct EndCase {
        Outcome outcome;
        int32_t state;
        std::vector<std::string> reasons;
        std::string message;
        std::string failure;
        const char* sentence;
    } ends[] = {
        // A completed job keeps whatever reasons the scheduler left on it;
        // they are no news to the reader.
        {Outcome::Completed, 9, {"processing-to-stop-point"}, "", "", "Job 12 was printed on Front Desk."},
        {Outcome::Completed, 9, {"job-completed-with-warnings"}, "Toner low.", "",
         "Job 12 was printed with warnings on Front Desk: Toner low."},
        {Outcome::Completed, 9, {"job-completed-with-errors"}, "", "", "Job 12 finished with errors on Front Desk."},
        {Outcome::Aborted, 8, {"aborted-by-system"}, "the paper is jammed", "",
         "Job 12 was not printed on Front Desk: the paper is jammed."},
        {Outcome::Aborted, 8, {"aborted-by-system"}, "", "",
         "Job 12 was not printed on Front Desk: the printing system gave up on it."},
        {Outcome::Aborted, 8, {"aborted-by-system", "document-format-error"}, "", "",
         "Job 12 was not printed on Front Desk: the printer could not read the page."},
        {Outcome::Canceled, 7, {"job-canceled-by-user"}, "", "", "Job 12 was canceled on Front Desk by its owner."},
        {Outcome::Canceled, 7, {"job-canceled-by-operator"}, "", "",
         "Job 12 was canceled on Front Desk by an administrator."},
        {Outcome::Canceled, 7, {"job-canceled-at-device"}, "", "", "Job 12 was canceled at the printer on Front Desk."},
        {Outcome::TimedOut, 4, {"job-hold-until-specified"}, "", "", "Job 12 was still held on Front Desk after 60 s."},
        {Outcome::TimedOut, 3, {"none"}, "", "", "Job 12 was still waiting to print on Front Desk after 60 s."},
        {Outcome::TimedOut, 0, {}, "", "",
         "Job 12 was sent to Front Desk, but the printing system said nothing of it after 60 s."},
        {Outcome::Failed, 5, {"job-printing"}, "", "connection refused",
         "Job 12 was sent to Front Desk, but how it went could not be learned: connection refused."},
    };
    for (const auto& c : ends) {
        KVPrintJobFollower::Report report;
        report.outcome = c.outcome;
        report.jobId = 12;
        report.timeLimit = KVPrintJobFollower::kDefaultTimeLimit;
        report.status.jobState = c.state;
        report.status.jobStateReasons = c.reasons;
        // The message goes in as the printer's, with the job's own left empty, so these sentences
        // rest on the fallback from one to the other.
        report.status.jobPrinterStateMessage = c.message;
        report.failure = c.failure;
        EXPECT_EQ(report.sentence("Front Desk"), c.sentence) << report.summary();
    }
}

TEST(KVPrintJobFollowerTest, StopEndsTheWaitAtOnce)
{
    ScriptedScheduler scheduler({state(4, {"job-hold-until-specified"})});
    KVPrintJobFollower follower(12, "ipp://localhost:631/jobs/12", "alice", scheduler.exchange());
    // Far longer than the test should take, so that only stop() can end the wait early. No time
    // limit is set, and the default of 60 s lies well beyond it.
    follower.setInterval(10s);
    std::atomic<bool> looked{false};
    std::thread stopper([&] {
        // Holds stop() back until the callback has run, so that exactly one look has been made.
        // The call may then arrive just before the follower begins to wait or during the wait, and
        // it has to take effect in both cases.
        while (!looked) {
            std::this_thread::sleep_for(1ms);
        }
        follower.stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto report = follower.follow([&](const KVPrintJobStatus&) { looked = true; });
    // The thread uses the follower and the flag by reference, so it has to finish before they go
    // out of scope; destroying a thread that has not been joined would also end the program.
    stopper.join();
    EXPECT_EQ(report.outcome, Outcome::Stopped);
    // The bound sits under the 10 s interval: a follow that slept the interval out would take
    // longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "the wait for the next look is cut short";
    EXPECT_EQ(scheduler.requests(), 1u);
}

// Follows a job through the real connection to a scheduler at the address.
// The client library keeps its server setting per thread and reads
// CUPS_SERVER once, so each follow runs on a fresh thread of its own.
KVPrintJobFollower::Report followThroughScheduler(const std::string& address, int jobId,
                                                  std::chrono::milliseconds limit)
{
    // Set before the thread starts, so the variable is in place when the client library first
    // reads it there.
    KVScopedEnvironment server("CUPS_SERVER", address.c_str());
    KVPrintJobFollower::Report report;
    std::thread([&] {
        // Created inside the thread because the server setting belongs to the thread that uses it.
        // It is declared before the follower, whose exchange function refers to it.
        GWIPPTransport transport;
        KVPrintJobFollower follower(jobId, transport.jobURI(jobId), GWIPPTransport::userName(),
                                    [&](std::span<const uint8_t> request, std::string* error) {
                                        return transport.post("/jobs/", request, error);
                                    });
        follower.setTimeLimit(limit);
        follower.setInterval(50ms);
        report = follower.follow();
    }).join();
    return report;
}

TEST(KVPrintJobFollowerTest, AsksARealScheduler)
{
    if (!KVCupsTestServer::isAvailable()) {
        GTEST_SKIP() << "CUPS is not installed";
    }
    KVCupsTestServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    ASSERT_TRUE(server.addIppEvePrinter("Held")) << server.lastError();
    KVTemporaryFolder folder("kvfollow-");
    KVWriteFile(folder / "page.txt", "a page that waits\n");
    // A held job stays in one state until something acts on it, so the checks do not race against
    // the printer.
    auto job = server.submitHeldJob("Held", {folder / "page.txt"});
    ASSERT_TRUE(job) << server.lastError();

    // A held job never ends by itself: the follow reads its state and
    // reasons until the limit.
    auto held = followThroughScheduler(server.serverAddress(), *job, 500ms);
    EXPECT_EQ(held.outcome, Outcome::TimedOut) << held.summary();
    EXPECT_EQ(held.status.stateName(), "held");
    EXPECT_EQ(held.status.reasonsText(), "job-hold-until-specified");

    // A job number the newly started server has not given out. The real answer, 0x0406, has to end
    // the follow as Failed; if it were retried until the limit, the outcome would be TimedOut.
    auto unknown = followThroughScheduler(server.serverAddress(), *job + 100, 10s);
    EXPECT_EQ(unknown.outcome, Outcome::Failed);
    EXPECT_NE(unknown.failure.find("0x0406"), std::string::npos) << unknown.failure;

    std::string output;
    // Canceling comes after the held job has been followed, since it puts the job into the final
    // state that the next follow expects to find.
    ASSERT_EQ(server.runClient("/usr/bin/cancel", {"-h", server.serverAddress(), std::to_string(*job)}, &output), 0)
        << output;
    auto canceled = followThroughScheduler(server.serverAddress(), *job, 10s);
    EXPECT_EQ(canceled.outcome, Outcome::Canceled) << canceled.summary();

    // A scheduler that has gone away: each look fails at once, and the
    // follow gives up after the looks in a row it allows.
    int port = server.port();
    server.stop();
    auto gone = followThroughScheduler("127.0.0.1:" + std::to_string(port), *job, 10s);
    EXPECT_EQ(gone.outcome, Outcome::Failed);
    // The failure names the address that was tried, so the reader can tell which scheduler did not
    // answer.
    EXPECT_NE(gone.failure.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << gone.failure;
}

}  // namespace
