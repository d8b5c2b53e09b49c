/*
 * Runs the recording upload workflow against fake operations and checks its outcome and the calls
 * it makes. The workflow asks for the status first: a matching receipt ends it, a refusal rejects
 * it, and an accepted status without a receipt leads on to prepare, authorize and upload. Between
 * these steps it asks whether the upload is still current. runWorkflow drives the coroutine to its
 * end on a local io_context and turns the receipt or exception into one string that the tests
 * compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/core/recording_upload_workflow.hpp"

namespace corvane::core {
namespace {

const std::string workflowID = "7B1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// The descriptor handed to the workflow; receipts are measured against its id, size and digest.
RecordingDescriptor workflowDescriptor() {
    RecordingDescriptor descriptor;
    descriptor.id = workflowID;
    descriptor.createdUnix = 1'700'000'000;
    descriptor.durationSeconds = 5;
    descriptor.byteCount = 42;
    descriptor.sha256 = std::string(64, 'd');
    return descriptor;
}

// A receipt that matches workflowDescriptor. The path is a parameter so that a test can tell a
// receipt from the status apart from one returned by the upload.
RecordingReceipt workflowReceipt(std::string moviePath = "/m/recording.mp4") {
    return RecordingReceipt(workflowDescriptor(), std::move(moviePath));
}

// The error stays optional, because the workflow treats an absent sentence and an empty one
// differently.
RecordingReply workflowReply(bool accepted, std::optional<RecordingReceipt> receipt,
                             std::optional<std::string> error) {
    RecordingReply reply;
    reply.accepted = accepted;
    reply.receipt = std::move(receipt);
    reply.error = std::move(error);
    return reply;
}

FileUploadResult workflowResult(bool accepted, std::optional<RecordingReceipt> receipt,
                                std::optional<std::string> error) {
    FileUploadResult result;
    result.accepted = accepted;
    result.recording = std::move(receipt);
    result.error = std::move(error);
    return result;
}

// Recording fakes of the five operations: each answers from the case and notes the call.
struct WorkflowFakes {
    RecordingReply statusReply;
    FileUploadResult uploadResult;
    // A case lists answers up to the one it cares about: {true, false} makes the second question
    // answer false.
    std::vector<bool> currentAnswers;  // answered in order; true once they run out
    std::vector<std::string> calls;

    // The lambdas capture this, so the fakes must outlive the workflow; runWorkflow takes them by
    // reference and finishes the run before it returns.
    RecordingUploadWorkflow::Operations operations() {
        RecordingUploadWorkflow::Operations ops;
        ops.isCurrent = [this]() -> asio::awaitable<bool> {
            // Counts the earlier questions before noting this one, so the first call reads index
            // 0. Noting the call first would skip the first answer.
            const std::size_t asked = static_cast<std::size_t>(
                std::count(calls.begin(), calls.end(), std::string("isCurrent")));
            calls.push_back("isCurrent");
            co_return asked < currentAnswers.size() ? currentAnswers[asked] : true;
        };
        ops.status = [this]() -> asio::awaitable<RecordingReply> {
            calls.push_back("status");
            co_return statusReply;
        };
        // The id and body path set here turn up again in the authorize and upload entries, which
        // shows that the workflow passes on what prepare gave it.
        ops.prepare = [this]() -> asio::awaitable<PreparedRecordingUpload> {
            calls.push_back("prepare");
            PreparedRecordingUpload prepared;
            prepared.manifest.id = workflowID;
            prepared.body = "/r/upload.gz";
            co_return prepared;
        };
        ops.authorize =
            [this](const FileUploadManifest& manifest) -> asio::awaitable<FileUploadGrant> {
            calls.push_back("authorize " + manifest.id);
            FileUploadGrant grant;
            grant.token = "t";
            co_return grant;
        };
        ops.upload = [this](const std::filesystem::path& body, const FileUploadManifest&,
                            const FileUploadGrant& grant) -> asio::awaitable<FileUploadResult> {
            // The entry includes the path from prepare and the token from authorize, so a match
            // with "sent" proves that both reached the upload.
            calls.push_back("upload " + body.string() + " " + grant.token);
            co_return uploadResult;
        };
        return ops;
    }
};

// The receipt, or the failure's text prefixed by its kind.
std::string runWorkflow(WorkflowFakes& fakes, bool cancelFirst = false) {
    asio::io_context context;
    asio::cancellation_signal signal;
    // Stays in place if the completion handler does not run, so a stalled workflow fails the
    // comparison instead of looking like a result.
    std::string outcome = "unfinished";
    asio::co_spawn(
        context, RecordingUploadWorkflow::run(workflowDescriptor(), fakes.operations()),
        asio::bind_cancellation_slot(
            signal.slot(), [&](std::exception_ptr error, RecordingReceipt receipt) {
                // A null exception pointer means that the coroutine returned normally; the receipt
                // has meaning in that case alone.
                if (!error) {
                    outcome = "receipt " + receipt.moviePath;
                    return;
                }
                // Rethrowing is the way to learn the type held by an exception_ptr. Workflow
                // failures keep their kind as a prefix, and an aborted operation becomes
                // "cancelled".
                try {
                    std::rethrow_exception(error);
                } catch (const RecordingUploadWorkflow::Failure& failure) {
                    outcome = (failure.which() == RecordingUploadWorkflow::Failure::Case::rejected
                                   ? "rejected: "
                                   : "invalid: ") +
                              std::string(failure.what());
                } catch (const std::system_error& failure) {
                    outcome = failure.code() == asio::error::operation_aborted ? "cancelled"
                                                                               : failure.what();
                }
            }));
    // The spawned coroutine waits in the queue until run, so the signal arrives before its first
    // step. Terminal is the cancellation type that a spawned coroutine reacts to by default.
    if (cancelFirst) signal.emit(asio::cancellation_type::terminal);
    // Runs on this thread until no work is left, so the outcome is settled when the function
    // returns.
    context.run();
    return outcome;
}

const std::string invalidReceipt = "invalid: The computer returned an invalid recording receipt.";
const std::string sent = "upload /r/upload.gz t";

TEST(RecordingUploadWorkflow, DecidesEveryCaseFromTheStatusAndTheResult) {
    // Size, digest and path equal those of workflowReceipt and just the id differs, so the id
    // alone makes this receipt invalid.
    const RecordingReceipt other = RecordingReceipt("8B1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", 42,
                                                    std::string(64, 'd'), "/m/recording.mp4");
    struct Case {
        const char* what;
        RecordingReply status;
        FileUploadResult result;
        // Answers to isCurrent in the order asked: the first follows the status, the second
        // precedes prepare, the third follows it, the fourth precedes the upload and the fifth
        // follows it.
        std::vector<bool> current;
        std::string outcome;
        bool uploads;
    };
    // Empty sentences part ways here: a refused status keeps the empty text as a rejection, while
    // a refused upload with an empty error counts as an invalid receipt. Losing currency before
    // the upload cancels, but a false fifth answer, after the upload, gives the invalid receipt
    // message even though the receipt itself matches.
    const std::vector<Case> cases = {
        {"the Mac holds it",
         workflowReply(true, workflowReceipt(), std::nullopt),
         {},
         {},
         "receipt /m/recording.mp4",
         false},
        {"the Mac holds another",
         workflowReply(true, other, std::nullopt),
         {},
         {},
         invalidReceipt,
         false},
        {"no longer current after the status",
         workflowReply(true, workflowReceipt(), std::nullopt),
         {},
         {false},
         "cancelled",
         false},
        {"status refused without a sentence",
         workflowReply(false, std::nullopt, std::nullopt),
         {},
         {},
         "rejected: The computer could not read the recording status.",
         false},
        {"status refused with an empty sentence",
         workflowReply(false, std::nullopt, ""),
         {},
         {},
         "rejected: ",
         false},
        {"sent and stored",
         workflowReply(true, std::nullopt, std::nullopt),
         workflowResult(true, workflowReceipt("/s/recording.mp4"), std::nullopt),
         {},
         "receipt /s/recording.mp4",
         true},
        {"accepted without a receipt",
         workflowReply(true, std::nullopt, std::nullopt),
         workflowResult(true, std::nullopt, std::nullopt),
         {},
         invalidReceipt,
         true},
        {"refused with an empty sentence",
         workflowReply(true, std::nullopt, std::nullopt),
         workflowResult(false, std::nullopt, ""),
         {},
         invalidReceipt,
         true},
        {"refused with a sentence",
         workflowReply(true, std::nullopt, std::nullopt),
         workflowResult(false, std::nullopt, "The Mac is full."),
         {},
         "rejected: The Mac is full.",
         true},
        {"no longer current during the upload",
         workflowReply(true, std::nullopt, std::nullopt),
         workflowResult(true, workflowReceipt(), std::nullopt),
         {true, true, true, true, false},
         invalidReceipt,
         true},
        {"no longer current before preparing",
         workflowReply(true, std::nullopt, std::nullopt),
         {},
         {true, false},
         "cancelled",
         false},
        {"no longer current before sending",
         workflowReply(true, std::nullopt, std::nullopt),
         {},
         {true, true, true, false},
         "cancelled",
         false},
    };
    for (const Case& c : cases) {
        // Fresh fakes for each case, since the call list also decides which isCurrent answer comes
        // next.
        WorkflowFakes fakes;
        fakes.statusReply = c.status;
        fakes.uploadResult = c.result;
        fakes.currentAnswers = c.current;
        EXPECT_EQ(runWorkflow(fakes), c.outcome) << c.what;
        // Compares the number of uploads with the expectation, so a case that should stop early
        // cannot pass by its outcome alone.
        EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), sent), c.uploads ? 1 : 0)
            << c.what;
    }
}

TEST(RecordingUploadWorkflow, CallsInOrderAndStopsWhenCancelled) {
    WorkflowFakes fakes;
    fakes.statusReply = workflowReply(true, std::nullopt, std::nullopt);
    fakes.uploadResult = workflowResult(true, workflowReceipt(), std::nullopt);
    EXPECT_EQ(runWorkflow(fakes), "receipt /m/recording.mp4");
    // Pins the whole sequence. The two questions in a row are separate checks, one after the
    // status and one before preparing, and the answer lists in the table above depend on these
    // positions.
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"status", "isCurrent", "isCurrent", "prepare",
                                                     "isCurrent", "authorize " + workflowID,
                                                     "isCurrent", sent, "isCurrent"}));

    WorkflowFakes cancelled;
    EXPECT_EQ(runWorkflow(cancelled, true), "cancelled");
    // Not even the status is asked when cancellation comes before the start.
    EXPECT_TRUE(cancelled.calls.empty());
}

}  // namespace
}  // namespace corvane::core
