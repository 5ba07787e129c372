/*
 * Asks the scheduler over IPP about one print job until the job ends, time runs out, asking fails
 * or stop is called, and then words the result for people. Each round of follow builds a request,
 * hands its encoded bytes to the exchange function given at construction, has readJobStatus decode
 * the reply, and passes a new or changed status to the progress callback. The last status read
 * stays in the Report, and sentence and summary draw their text from it, so a time-out can still
 * say what the job was doing. The stopped flag passes from stop to the waiting follow under the
 * lock.
 */
#include "KVPrintJobFollower.h"

#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"

#include <cstdio>

namespace {

constexpr uint16_t kGetJobAttributes = 0x0009;

// These are the job-state numbers of IPP as they come in a reply; readJobStatus stores them
// unconverted, so they cannot be renumbered.
constexpr int32_t kJobPending = 3;
constexpr int32_t kJobHeld = 4;
constexpr int32_t kJobProcessing = 5;
constexpr int32_t kJobStopped = 6;
constexpr int32_t kJobCanceled = 7;
constexpr int32_t kJobAborted = 8;
constexpr int32_t kJobCompleted = 9;

// Status codes 0x0000-0x00FF are successful; 0x0400-0x04FF are the client's
// errors, which asking again will not mend (no such job, not allowed).
bool isSuccessfulStatus(int32_t status)
{
    return status >= 0x0000 && status <= 0x00FF;
}

bool isClientErrorStatus(int32_t status)
{
    // Codes from 0x0500 up are neither successful nor client errors, so follow may ask again after
    // them.
    return status >= 0x0400 && status <= 0x04FF;
}

std::string hexStatus(int32_t status)
{
    char text[16];
    // The mask keeps four hex digits even for a negative value: -1 gives "0xFFFF", six characters
    // that fit the buffer.
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status) & 0xFFFFu);
    return text;
}

bool hasReason(const KVPrintJobStatus& status, const char* reason)
{
    for (const auto& r : status.jobStateReasons) {
        // The whole keyword must match: "printer-stopped-partly" does not count as
        // "printer-stopped".
        if (r == reason) {
            return true;
        }
    }
    return false;
}

// A printer's or the scheduler's message as the end of a sentence: without
// the blanks and full stop it may end in, so that one is added after it.
std::string asClause(const std::string& message)
{
    // Full stops are dropped only at the end, blanks at both ends: " Out of paper. " becomes "Out
    // of paper", while "..." leaves nothing and gives an empty clause.
    size_t end = message.find_last_not_of(" \t\r\n.");
    size_t start = message.find_first_not_of(" \t\r\n");
    if (end == std::string::npos || start == std::string::npos || start > end) {
        return {};
    }
    return message.substr(start, end - start + 1);
}

// What stopped a job that did not print, in the words of its reasons: the
// first reason that says something a reader can act on.
std::string failureFromReasons(const KVPrintJobStatus& status)
{
    // The order of this table decides, not the order of the job's reasons: a job with
    // "aborted-by-system" and then "document-format-error" is said to have a page the printer
    // could not read. The general reason therefore stands last.
    static const std::pair<const char*, const char*> kReasons[] = {
        {"document-format-error", "the printer could not read the page"},
        {"document-unprintable-error", "the printer could not print the page"},
        {"document-access-error", "the page could not be read"},
        {"job-data-insufficient", "the page did not arrive whole"},
        {"compression-error", "the page could not be unpacked"},
        {"unsupported-document-format", "the printer does not take this kind of page"},
        {"unsupported-compression", "the printer does not take this kind of page"},
        {"job-canceled-at-device", "it was canceled at the printer"},
        {"printer-stopped", "the printer is stopped"},
        {"job-incoming", "the page did not arrive whole"},
        {"aborted-by-system", "the printing system gave up on it"},
    };
    for (const auto& [reason, words] : kReasons) {
        if (hasReason(status, reason)) {
            return words;
        }
    }
    return "the printing system gave up on it";
}

// A sentence that stands by itself, with the message after a colon where
// there is one.
std::string withMessage(const std::string& sentence, const std::string& message)
{
    std::string clause = asClause(message);
    return clause.empty() ? sentence + "." : sentence + ": " + clause + ".";
}

// The state as the middle of "Job 12 was still ... on".
std::string stateWords(int32_t state)
{
    switch (state) {
    case kJobPending:
        return "waiting to print";
    case kJobHeld:
        return "held";
    case kJobProcessing:
        return "printing";
    case kJobStopped:
        return "stopped";
    // A report that timed out holds no final state, and its sentence handles 0 before calling
    // this, so what is left for here is a number outside the known states.
    default:
        return "not finished";
    }
}

void setText(std::string* target, std::string text)
{
    // A null target means the caller does not want the text.
    if (target != nullptr) {
        *target = std::move(text);
    }
}

}  // namespace

bool KVPrintJobStatus::isFinal() const
{
    // A stopped job is not final, since it can go on once its printer does; follow keeps asking
    // about it.
    return jobState == kJobCanceled || jobState == kJobAborted || jobState == kJobCompleted;
}

std::string KVPrintJobStatus::stateName() const
{
    // IPP's job states begin at 3, so 0 is free to mean that no state has been read.
    return jobState == 0 ? "unknown" : KVIPPJobStateName(jobState);
}

std::string KVPrintJobStatus::reasonsText() const
{
    std::string text;
    for (const auto& reason : jobStateReasons) {
        // "none" is IPP's keyword for having no reasons. Leaving it out makes the result empty,
        // which callers test to omit the parentheses.
        if (reason == "none" || reason.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += reason;
    }
    return text;
}

std::string KVPrintJobStatus::schedulerText() const
{
    std::string reasons = reasonsText();
    return stateName() + (reasons.empty() ? "" : " (" + reasons + ")");
}

std::string KVPrintJobStatus::sentence(int jobId, const std::string& printerTitle) const
{
    std::string job = "Job " + std::to_string(jobId);
    std::string on = " on " + printerTitle;
    switch (jobState) {
    case 0:
        // With no state known, the sentence claims only that the page was sent.
        return "The test page was sent to " + printerTitle + " as job " + std::to_string(jobId) + ".";
    case kJobPending:
        return job + " is waiting to print" + on + ".";
    case kJobHeld:
        return job + " is held" + on + " until someone releases it.";
    case kJobProcessing:
        return job + " is printing" + on + ".";
    case kJobStopped:
        // The printer, not the job, is what stopped; its message says why.
        return withMessage(job + " has stopped" + on, message().empty() ? "the printer is stopped" : message());
    default:
        // Final states come here too, as do numbers without a case above.
        return job + on + " is " + stateName() + ".";
    }
}

std::string KVPrintJobFollower::Report::sentence(const std::string& printerTitle) const
{
    std::string job = "Job " + std::to_string(jobId);
    std::string on = " on " + printerTitle;
    switch (outcome) {
    case Outcome::Completed:
        // Errors are looked for before warnings, so a job that carries both reasons is reported as
        // finished with errors.
        if (hasReason(status, "job-completed-with-errors")) {
            return withMessage(job + " finished with errors" + on, status.message());
        }
        if (hasReason(status, "job-completed-with-warnings")) {
            return withMessage(job + " was printed with warnings" + on, status.message());
        }
        return job + " was printed" + on + ".";
    case Outcome::Aborted: {
        std::string why = asClause(status.message());
        // The message that came with the status is preferred; the table of reasons serves only
        // when trimming leaves nothing of it.
        return job + " was not printed" + on + ": " + (why.empty() ? failureFromReasons(status) : why) + ".";
    }
    case Outcome::Canceled:
        // The more telling reasons come first and the first match wins, so a job with several
        // cancel reasons gets one explanation.
        if (hasReason(status, "job-canceled-at-device")) {
            return job + " was canceled at the printer" + on + ".";
        }
        if (hasReason(status, "job-canceled-by-operator")) {
            return job + " was canceled" + on + " by an administrator.";
        }
        if (hasReason(status, "job-canceled-by-user")) {
            return job + " was canceled" + on + " by its owner.";
        }
        return job + " was canceled" + on + ".";
    case Outcome::TimedOut: {
        // This is the limit that was set, not the time measured, and the cast drops fractions: a
        // limit of 2500 ms reads "2 s".
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count();
        std::string after = " after " + std::to_string(seconds) + " s";
        // No look has succeeded by the deadline, so there is no state to describe.
        if (status.jobState == 0) {
            return job + " was sent to " + printerTitle + ", but the printing system said nothing of it" + after +
                   ".";
        }
        return withMessage(job + " was still " + stateWords(status.jobState) + on + after, status.message());
    }
    case Outcome::Failed:
        return job + " was sent to " + printerTitle + ", but how it went could not be learned: " +
               asClause(failure) + ".";
    case Outcome::Stopped:
        return job + on + " is no longer followed.";
    }
    return {};
}

// The short form of the result: it keeps the state name and the raw reason keywords where sentence
// puts them into words. A new outcome needs a case in both.
std::string KVPrintJobFollower::Report::summary() const
{
    std::string reasons = status.reasonsText();
    std::string withReasons = reasons.empty() ? "" : " (" + reasons + ")";
    switch (outcome) {
    case Outcome::Completed:
    case Outcome::Aborted:
    case Outcome::Canceled:
        return status.stateName() + withReasons;
    case Outcome::TimedOut: {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count();
        std::string after = " after " + std::to_string(seconds) + " s";
        if (status.jobState == 0) {
            return "no state" + after;
        }
        return "still " + status.stateName() + after + withReasons;
    }
    case Outcome::Failed:
        return "could not be followed: " + failure;
    case Outcome::Stopped:
        return "no longer followed";
    }
    return {};
}

// In follow the job number goes only into the report; the requests name the job by its URI.
KVPrintJobFollower::KVPrintJobFollower(int jobId, std::string jobURI, std::string userName, Exchange exchange)
    : _jobId(jobId), _jobURI(std::move(jobURI)), _userName(std::move(userName)), _exchange(std::move(exchange))
{
}

std::shared_ptr<KVMutableIPPPacket> KVPrintJobFollower::getJobAttributesRequest(const std::string& jobURI,
                                                                               const std::string& userName)
{
    auto request = KVMutableIPPPacket::mutableRequestWithOperation(kGetJobAttributes);
    request->addValue(KVIPPValue::text(jobURI), "job-uri", kIPPTagURI);
    if (!userName.empty()) {
        request->addValue(KVIPPValue::text(userName), "requesting-user-name", kIPPTagNameWithoutLanguage);
    }
    // readJobStatus can find only what is asked for here, so an attribute it is to read must be
    // added to this list as well.
    request->addKeywords(std::vector<std::string>{"job-id", "job-state", "job-state-reasons", "job-state-message",
                                                  "job-printer-state-message"},
                         "requested-attributes");
    return request;
}

// Fills status only on success and leaves it untouched otherwise; it must not be null, while error
// and refused may be. refused becomes true only for a client error status, which tells follow that
// asking again is useless: 0x0406 sets it, 0x0503 does not.
bool KVPrintJobFollower::readJobStatus(std::span<const uint8_t> reply, uint32_t requestId, KVPrintJobStatus* status,
                                       std::string* error, bool* refused)
{
    if (refused != nullptr) {
        *refused = false;
    }
    KVIPPError decoding = kIPPErrorNone;
    auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(reply, true, &decoding);
    if (decoding != kIPPErrorNone) {
        setText(error, "unreadable reply (" + KVIPPErrorName(decoding) + ")");
        return false;
    }
    // Checked before the status code, because a reply to another request says nothing about this
    // job, not even that it failed.
    if (packet->requestId() != requestId) {
        setText(error, "a reply to request " + std::to_string(packet->requestId()) + " instead of " +
                           std::to_string(requestId));
        return false;
    }
    int32_t code = packet->statusCode();
    if (!isSuccessfulStatus(code)) {
        std::string text = "the scheduler answered " + hexStatus(code) + " (" + KVIPPStatusName(code) + ")";
        if (auto message = packet->stringForKey("status-message"); message && !message->empty()) {
            text += ": " + *message;
        }
        setText(error, std::move(text));
        if (refused != nullptr) {
            *refused = isClientErrorStatus(code);
        }
        return false;
    }
    auto state = packet->numberForKey("job-state");
    // A successful reply without a state is still a failed look, but not a refusal, so follow may
    // try again. The reasons and messages below are optional and become empty when absent.
    if (!state || !state->isInteger()) {
        setText(error, "the reply names no job-state");
        return false;
    }
    KVPrintJobStatus read;
    read.jobState = static_cast<int32_t>(state->integerValue());
    read.jobStateReasons = packet->stringsForKey("job-state-reasons").value_or(std::vector<std::string>{});
    read.jobStateMessage = packet->stringForKey("job-state-message").value_or("");
    read.jobPrinterStateMessage = packet->stringForKey("job-printer-state-message").value_or("");
    *status = std::move(read);
    return true;
}

// Blocks until there is an outcome. The first look comes at once and the deadline is checked only
// after a look, so even a limit of zero asks once.
KVPrintJobFollower::Report KVPrintJobFollower::follow(const Progress& progress)
{
    Report report;
    report.jobId = _jobId;
    report.timeLimit = _timeLimit;
    auto deadline = std::chrono::steady_clock::now() + _timeLimit;
    int failuresInARow = 0;
    bool first = true;
    for (;;) {
        auto request = getJobAttributesRequest(_jobURI, _userName);
        auto octets = KVIPPPacketEncoding::dataRepresentationWithPayload(*request, false);
        std::string failure;
        bool refused = false;
        KVPrintJobStatus status;
        bool read = false;
        if (!octets) {
            failure = "the request could not be encoded";
            // The next round would build the request from the same URI and user name, so this
            // counts as a refusal and ends the following at once.
            refused = true;
        } else if (auto reply = _exchange(*octets, &failure)) {
            read = readJobStatus(*reply, request->requestId(), &status, &failure, &refused);
        }
        if (read) {
            // Only failures in a row count; one readable reply between them starts the count anew.
            failuresInARow = 0;
            // Without the first flag, an opening status equal to the report's initial one would
            // never reach the progress callback.
            if (first || !(status == report.status)) {
                report.status = status;
                if (progress) {
                    progress(status);
                }
            }
            first = false;
            if (status.isFinal()) {
                report.outcome = status.jobState == kJobCompleted ? Outcome::Completed
                               : status.jobState == kJobAborted   ? Outcome::Aborted
                                                                  : Outcome::Canceled;
                return report;
            }
        } else {
            ++failuresInARow;
            // The text stays in the report even if a later look succeeds; sentence and summary use
            // it only for the Failed outcome.
            report.failure = failure;
            if (refused || failuresInARow >= kFailuresInARow) {
                report.outcome = Outcome::Failed;
                return report;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            report.outcome = Outcome::TimedOut;
            return report;
        }
        // The wait is cut short at the deadline, so one last look is taken there. With a 10 s
        // limit, a 3 s interval and quick replies, looks fall at about 0, 3, 6, 9 and 10 s.
        auto next = std::min(std::chrono::steady_clock::now() + _interval, deadline);
        if (!_waitForNextLook(next)) {
            report.outcome = Outcome::Stopped;
            return report;
        }
    }
}

bool KVPrintJobFollower::_waitForNextLook(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> guard(_lock);
    // The predicate is tested before sleeping and after each wake, so an earlier stop returns at
    // once and a spurious wake goes back to waiting.
    _wake.wait_until(guard, until, [this] { return _stopped; });
    return !_stopped;
}

// Ends the wait between looks but does not interrupt an exchange under way; if that look ends the
// job or passes the deadline, follow reports that instead of Stopped. Nothing here clears the
// flag, so a later follow also ends after one look.
void KVPrintJobFollower::stop()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Set under the lock so that the change cannot fall between the waiter's test of the flag
        // and its going to sleep, where the notification would be lost.
        _stopped = true;
    }
    _wake.notify_all();
}
