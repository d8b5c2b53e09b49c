/*
 * Holds the rules for file uploads: how failures are described and classified, and which names,
 * manifests and controllers are accepted. Upload errors form a chain of causes and joined members;
 * one recursive search through it serves both the code given to callers and the question of how a
 * context ended. The manifest check builds on the name check and, for recordings, on the rules for
 * recording commands.
 */
#include <set>

#include <fmt/format.h>

#include "corvane/platform/utf8.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

// Gives the empty string for a null cause and for exceptions not derived from std::exception.
std::string sentenceOf(const std::exception_ptr& cause) {
    try {
        if (cause) std::rethrow_exception(cause);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return {};
}

std::string joinedSentence(const std::vector<std::exception_ptr>& members) {
    std::string sentence;
    for (const auto& member : members) {
        // The separator goes in only once there is text: "a" and "b" give two lines, while an
        // empty first member adds no leading newline.
        if (!sentence.empty()) sentence += '\n';
        sentence += sentenceOf(member);
    }
    return sentence;
}

// What a failure chain holds, searched in order.
struct ChainFindings {
    std::optional<std::string> code;
    bool cancelled = false;
    bool expired = false;
};

// Walks the chain depth first: a coded failure, then its cause; a joined failure's members in
// order. Bounded, since causes are outside the type system's control.
void searchChain(const std::exception_ptr& failure, ChainFindings& findings, int depth = 0) {
    // Depth counts from 0, so at most 33 levels are searched and anything deeper is ignored.
    if (!failure || depth > 32) return;
    try {
        std::rethrow_exception(failure);
    } catch (const FileUploadError& error) {
        // The outermost code wins: it is stored before the cause is searched, and later ones do
        // not replace it. The search still goes on, because a context end may lie further down.
        if (!findings.code) findings.code = error.code();
        searchChain(error.cause(), findings, depth + 1);
    } catch (const JoinedUploadError& error) {
        for (const auto& member : error.members())
            searchChain(member, findings, depth + 1);
    } catch (const ContextEndedError& error) {
        if (error.reason() == ContextError::cancelled) findings.cancelled = true;
        if (error.reason() == ContextError::expired) findings.expired = true;
    } catch (...) {
    }
}

}  // namespace

// With no cause given, the sentence is wrapped in an Error of its own, so cause() has something to
// rethrow.
FileUploadError::FileUploadError(std::string_view code, std::string_view sentence)
    : CodedError(std::string(code), std::string(sentence)),
      cause_(std::make_exception_ptr(Error(std::string(sentence)))) {}

// The base class is initialised before cause_, so the sentence is read before the pointer is moved
// away.
FileUploadError::FileUploadError(std::string_view code, std::exception_ptr cause)
    : CodedError(std::string(code), sentenceOf(cause)), cause_(std::move(cause)) {}

FileUploadError FileUploadError::http(int status) {
    return FileUploadError(uploadCodeHTTP, fmt::format("upload returned HTTP {}", status));
}

JoinedUploadError::JoinedUploadError(std::vector<std::exception_ptr> members)
    : Error(joinedSentence(members)), members_(std::move(members)) {}

// A code found anywhere outranks a context end, and a cancel outranks an expiry. A joined failure
// of a cancelled context and an HTTP error therefore reports uploadCodeHTTP.
std::string fileUploadErrorCode(const std::exception_ptr& failure) {
    ChainFindings findings;
    searchChain(failure, findings);
    if (findings.code) return *findings.code;
    if (findings.cancelled) return "canceled";
    if (findings.expired) return "timeout";
    return std::string(uploadCodeIO);
}

// Ignores codes, unlike fileUploadErrorCode: a coded failure caused by an expired context still
// gives expired here.
ContextError uploadFailureContextEnd(const std::exception_ptr& failure) {
    ChainFindings findings;
    searchChain(failure, findings);
    if (findings.cancelled) return ContextError::cancelled;
    if (findings.expired) return ContextError::expired;
    return ContextError::none;
}

// Accepts a name only as a single path component. The length limit counts bytes, not characters,
// and a leading '-' is refused because command-line tools would read it as an option.
bool validUploadName(std::string_view name) {
    if (name.empty() || name.size() > maximumUploadNameBytes) return false;
    if (name == "." || name == ".." || name.front() == '-') return false;
    if (!utf8::isValid(name)) return false;
    std::size_t index = 0;
    while (index < name.size()) {
        // decodeNext moves index past the scalar it reads, which is what ends the loop.
        std::optional<char32_t> scalar = utf8::decodeNext(name, index);
        if (!scalar || *scalar == U'/' || *scalar == U'\\' || utf8::isControlOrFormat(*scalar)) {
            return false;
        }
    }
    return true;
}

bool validUploadManifest(const FileUploadManifest& manifest) {
    const bool clipboard = manifest.kind == "clipboard";
    // A clipboard upload may hold several files, even empty ones; anything else is held to one
    // non-empty file, and an unknown kind is refused further down.
    const std::size_t maximumFiles = clipboard ? maximumClipboardUploadFiles : 1;
    const std::int64_t minimumFileBytes = clipboard ? 0 : 1;
    const std::int64_t maximumBytes =
        clipboard ? maximumClipboardUploadBytes : maximumRecordingUploadBytes;

    if (!validRecordingID(manifest.id) || !validRecordingHash(manifest.gzipSHA256)) return false;
    if (manifest.gzipBytes <= 0 || manifest.files.empty() || manifest.files.size() > maximumFiles) {
        return false;
    }
    std::int64_t total = 0;
    // The views point into the manifest's own names, which outlive the set.
    std::set<std::string_view> names;
    for (const UploadFile& file : manifest.files) {
        if (file.byteCount < minimumFileBytes || file.byteCount > maximumBytes) return false;
        if (!validUploadName(file.name) || !validRecordingHash(file.sha256)) return false;
        total += file.byteCount;  // each term and the bound are at most 1 TiB: no overflow
        if (total > maximumBytes) return false;
        if (!names.insert(file.name).second) return false;
    }
    // Allows compressed data to exceed the content by one percent plus a fixed allowance: for a
    // total of 1,000,000 bytes, 1,010,000 plus uploadGzipAllowanceBytes.
    if (manifest.gzipBytes > total + total / 100 + uploadGzipAllowanceBytes) return false;

    if (clipboard) return !manifest.recording;
    if (manifest.kind != "recording" || !manifest.recording) return false;
    // Wraps the descriptor in a "begin" command so that validRecordingCommand checks it by the
    // same rules. The manifest's single file must then match it in size and hash.
    RecordingCommand begin;
    begin.action = "begin";
    begin.id = manifest.id;
    begin.descriptor = manifest.recording;
    const UploadFile& file = manifest.files.front();
    return validRecordingCommand(begin) && file.byteCount == manifest.recording->byteCount &&
           file.sha256 == manifest.recording->sha256;
}

// Refuses while the server is closing, for an unknown kind and for a kind not currently enabled.
// The controller is looked up in the client record on each call, so the answer holds only for that
// moment.
bool Server::uploadAllowed(std::string_view controllerID, std::string_view kind) const {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    if (kind == "recording") {
        if (recordingsVersion_ != 1) return false;
    } else if (kind == "clipboard") {
        if (!media_->clipboardAvailable) return false;
    } else {
        return false;
    }
    for (const AuthorizedClient& client : keeper_->record().clients) {
        if (client.id == controllerID) return true;
    }
    return false;
}

}  // namespace corvane::transport
