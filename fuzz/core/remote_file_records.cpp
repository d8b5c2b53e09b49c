// Feeds arbitrary bytes to the remote file record readers (operation records included) and the
// document decoder: a record that reads must write a text that reads back as the same record,
// and a document that decodes must give its input back byte for byte.
#include <corvane/core/remote_file_records.hpp>
#include <corvane/core/remote_file_store.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace core = corvane::core;
namespace json = corvane::json;

namespace {

template <class Record>
void checkRemoteRecordRoundTrip(std::string_view text) {
    std::optional<Record> record;
    try {
        record = json::decode<Record>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    const std::string written = json::encode(*record);
    if (!(json::decode<Record>(written) == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRemoteRecordRoundTrip<core::RemoteFileCommand>(text);
    checkRemoteRecordRoundTrip<core::RemoteFileReply>(text);
    checkRemoteRecordRoundTrip<core::RemoteFileEntry>(text);
    checkRemoteRecordRoundTrip<core::RemoteFileGrant>(text);
    checkRemoteRecordRoundTrip<core::RemoteText>(text);
    checkRemoteRecordRoundTrip<core::RemoteFileOperation>(text);  // "operation.json"

    const corvane::ByteView bytes(data, size);
    if (const std::optional<core::RemoteText> document = core::RemoteText::decode(bytes)) {
        const corvane::Bytes again = document->data();
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
}
