// The phone's hand-over of one finished recording to the Mac: ask what the Mac holds; if it holds
// nothing, prepare the body, get a grant and send it; accept only a receipt that matches the
// recording. Every effect goes through the five operations the caller passes in.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/core/recording_records.hpp"
#include "corvane/core/upload_records.hpp"

namespace corvane::core {

struct PreparedRecordingUpload {
    FileUploadManifest manifest;
    std::filesystem::path body;
};

struct RecordingUploadWorkflow {
    RecordingUploadWorkflow() = delete;

    class Failure : public std::runtime_error {
      public:
        enum class Case { rejected, invalidResponse };
        // `rejected` with the Mac's or the caller's sentence.
        static Failure rejected(std::string sentence);
        static Failure invalidResponse();

        Case which() const noexcept { return case_; }
        bool operator==(const Failure& other) const {
            return case_ == other.case_ && std::string_view(what()) == other.what();
        }

      private:
        Failure(Case which, const std::string& sentence)
            : std::runtime_error(sentence), case_(which) {}
        Case case_;
    };

    struct Operations {
        // Whether the caller still wants this run to go on.
        std::function<asio::awaitable<bool>()> isCurrent;
        std::function<asio::awaitable<RecordingReply>()> status;
        std::function<asio::awaitable<PreparedRecordingUpload>()> prepare;
        std::function<asio::awaitable<FileUploadGrant>(const FileUploadManifest&)> authorize;
        std::function<asio::awaitable<FileUploadResult>(
            const std::filesystem::path&, const FileUploadManifest&, const FileUploadGrant&)>
            upload;
    };

    // The Mac's receipt for the recording. Throws Failure, an operation's own error unchanged, or
    // std::system_error(operation_aborted) when the run is cancelled or stops being current
    // before the upload.
    static asio::awaitable<RecordingReceipt> run(RecordingDescriptor descriptor,
                                                 Operations operations);
};

}  // namespace corvane::core
