/*
 * Runs one recording upload as a fixed chain of awaited callbacks: status, prepare, authorize and
 * upload, with the manifest, body and grant handed on from step to step. A matching receipt in the
 * status reply ends the run before anything is prepared. Cancellation is looked for after each
 * step and isCurrent is asked before the next, so a run stopped or outdated in between ends with
 * operation_aborted, while refusals and unusable answers leave as a Failure.
 */
#include "corvane/core/recording_upload_workflow.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {

namespace {

[[noreturn]] void failWorkflowCancelled() {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

asio::awaitable<void> throwIfWorkflowCancelled() {
    // A cancellation requested while an operation was running is seen here even if that operation
    // then completed normally.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) failWorkflowCancelled();
}

}  // namespace

RecordingUploadWorkflow::Failure RecordingUploadWorkflow::Failure::rejected(std::string sentence) {
    return Failure(Case::rejected, sentence);
}

RecordingUploadWorkflow::Failure RecordingUploadWorkflow::Failure::invalidResponse() {
    return Failure(Case::invalidResponse,
                   localized(sentences::table, sentences::recordingReceiptInvalid));
}

asio::awaitable<RecordingReceipt> RecordingUploadWorkflow::run(RecordingDescriptor descriptor,
                                                               Operations operations) {
    co_await throwIfWorkflowCancelled();
    const RecordingReply reply = co_await operations.status();
    co_await throwIfWorkflowCancelled();
    if (!co_await operations.isCurrent()) failWorkflowCancelled();
    if (!reply.accepted)
        throw Failure::rejected(
            reply.error ? *reply.error
                        : localized(sentences::table, sentences::recordingStatusUnreadable));
    // A receipt for this recording lets a repeated run finish without a second upload. One that
    // does not match descriptor is an error, not a reason to upload again.
    if (reply.receipt) {
        if (reply.receipt->matches(descriptor)) co_return *reply.receipt;
        throw Failure::invalidResponse();
    }

    if (!co_await operations.isCurrent()) failWorkflowCancelled();
    const PreparedRecordingUpload prepared = co_await operations.prepare();
    co_await throwIfWorkflowCancelled();
    if (!co_await operations.isCurrent()) failWorkflowCancelled();
    const FileUploadGrant grant = co_await operations.authorize(prepared.manifest);
    co_await throwIfWorkflowCancelled();
    if (!co_await operations.isCurrent()) failWorkflowCancelled();
    const FileUploadResult result =
        co_await operations.upload(prepared.body, prepared.manifest, grant);
    co_await throwIfWorkflowCancelled();
    const bool current = co_await operations.isCurrent();
    if (current && result.accepted && result.recording && result.recording->matches(descriptor))
        co_return *result.recording;
    // An empty error text counts as none and ends as invalidResponse.
    if (result.error && !result.error->empty()) throw Failure::rejected(*result.error);
    throw Failure::invalidResponse();
}

}  // namespace corvane::core
