#pragma once

// Follows one print job to its end: asks the scheduler for the job's state
// with Get-Job-Attributes at a steady interval until the job is completed,
// aborted or canceled, or the time limit passes. The requests are written and
// the replies read by the program's own IPP codec; how the octets travel is
// the caller's (over the scheduler's HTTP connection in the window).
//
//     KVPrintJobFollower follower(job, transport.jobURI(job), user,
//         [&](auto request, std::string* error) { return transport.post("/jobs/", request, error); });
//     auto report = follower.follow();      // blocks: run it on a worker thread
//
// follow() blocks for up to the time limit; stop() from another thread ends
// it early.

#include "KVMutableIPPPacket.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What the scheduler said of a job at one look.
struct KVPrintJobStatus {
    // The "job-state" enum (3 pending to 9 completed); 0 before any was read.
    int32_t jobState = 0;
    std::vector<std::string> jobStateReasons;
    // "job-state-message" and "job-printer-state-message" (what the printer
    // or its backend last said while it had the job); empty when not given.
    std::string jobStateMessage;
    std::string jobPrinterStateMessage;

    // Completed, aborted or canceled: the job will not change again.
    bool isFinal() const;
    // "completed", "processing", ...; "unknown" before any state was read.
    std::string stateName() const;
    // The reasons joined with ", ", without the placeholder "none".
    std::string reasonsText() const;
    // The job's own message, else the printer's.
    const std::string& message() const { return jobStateMessage.empty() ? jobPrinterStateMessage : jobStateMessage; }
    // The state in the scheduler's own words with its reasons:
    // "completed (job-completed-successfully)", "processing".
    std::string schedulerText() const;
    // What the job is doing, as a sentence for someone who does not know
    // IPP: "Job 12 is waiting to print on Front Desk.", "Job 12 is held on
    // Front Desk until someone releases it." For a state that is not final;
    // before any state was read it says the job was sent.
    std::string sentence(int jobId, const std::string& printerTitle) const;
    bool operator==(const KVPrintJobStatus&) const = default;
};

class KVPrintJobFollower {
public:
    enum class Outcome {
        Completed,
        Aborted,
        Canceled,
        // The time limit passed before the job reached an end.
        TimedOut,
        // The scheduler refused to tell, or could not be asked.
        Failed,
        // stop() was called.
        Stopped,
    };

    struct Report {
        Outcome outcome = Outcome::Failed;
        int jobId = 0;
        // The last status read; state 0 when none was.
        KVPrintJobStatus status;
        // Why the job could not be followed (Failed).
        std::string failure;
        // The time limit the follow had (TimedOut names it).
        std::chrono::milliseconds timeLimit{0};

        // Only a completed job printed its page.
        bool isSuccess() const { return outcome == Outcome::Completed; }
        // "completed (job-completed-successfully)", "aborted (aborted-by-system)",
        // "still processing after 60 s (job-printing)",
        // "could not be followed: <why>".
        std::string summary() const;
        // How the job ended, as a sentence: "Job 12 was printed on Front
        // Desk.", "Job 12 was not printed on Front Desk: the paper is
        // jammed.", "Job 12 was canceled on Front Desk by an administrator."
        // A job that did not print says why, in the printer's words where it
        // said anything, else in the words of its reasons.
        std::string sentence(const std::string& printerTitle) const;
    };

    // Sends one encoded request and returns the reply's octets; none with the
    // reason in *error.
    using Exchange = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> request,
                                                                     std::string* error)>;
    using Progress = std::function<void(const KVPrintJobStatus&)>;

    static constexpr std::chrono::milliseconds kDefaultTimeLimit{60000};
    static constexpr std::chrono::milliseconds kDefaultInterval{500};
    // Exchanges that fail one after another before the follow gives up.
    static constexpr int kFailuresInARow = 3;

    KVPrintJobFollower(int jobId, std::string jobURI, std::string userName, Exchange exchange);

    // A Get-Job-Attributes request for the job: the operation attributes
    // "attributes-charset", "attributes-natural-language", "job-uri",
    // "requesting-user-name" and "requested-attributes" (the job's id, state,
    // reasons and both messages), with a fresh
    // request-id.
    static std::shared_ptr<KVMutableIPPPacket> getJobAttributesRequest(const std::string& jobURI,
                                                                      const std::string& userName);
    // The job's status from a reply to the request with that request-id;
    // false with the reason in *error for octets that are no such reply, a
    // refusal, or a reply without "job-state". A refusal (a client-error
    // status) also sets *refused.
    static bool readJobStatus(std::span<const uint8_t> reply, uint32_t requestId, KVPrintJobStatus* status,
                              std::string* error, bool* refused = nullptr);

    void setTimeLimit(std::chrono::milliseconds limit) { _timeLimit = limit; }
    void setInterval(std::chrono::milliseconds interval) { _interval = interval; }
    int jobId() const { return _jobId; }

    // Asks until the job ends, the scheduler refuses, kFailuresInARow
    // exchanges fail, the time limit passes or stop() is called. Progress is
    // called on this thread whenever the status read differs from the last.
    Report follow(const Progress& progress = {});
    // Any thread: follow() returns with Stopped at its next wait.
    void stop();

private:
    bool _waitForNextLook(std::chrono::steady_clock::time_point until);

    int _jobId;
    std::string _jobURI;
    std::string _userName;
    Exchange _exchange;
    std::chrono::milliseconds _timeLimit = kDefaultTimeLimit;
    std::chrono::milliseconds _interval = kDefaultInterval;
    std::mutex _lock;
    std::condition_variable _wake;
    bool _stopped = false;
};
