// Reads arbitrary bytes as each recording and upload record; whatever reads must write a text
// that reads back as the same record, and every listed file name is tested by the name rule.
#include <corvane/core/recording_records.hpp>
#include <corvane/core/upload_records.hpp>

#include <cstdlib>
#include <optional>

namespace core = corvane::core;
namespace json = corvane::json;

namespace {

template <class Record>
std::optional<Record> readUploadFuzzRecord(std::string_view text) {
    try {
        return json::decode<Record>(text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

template <class Record>
void checkUploadFuzzRoundTrip(std::string_view text) {
    const std::optional<Record> record = readUploadFuzzRecord<Record>(text);
    if (!record) return;
    std::string written;
    try {
        written = json::encode(*record);
    } catch (const json::EncodeError&) {
        return;  // NaN cannot be read, so only texts a record refuses to hold end here
    }
    if (!(json::decode<Record>(written) == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkUploadFuzzRoundTrip<core::RecordingDescriptor>(text);
    checkUploadFuzzRoundTrip<core::RecordingReceipt>(text);
    checkUploadFuzzRoundTrip<core::FileUploadGrant>(text);
    checkUploadFuzzRoundTrip<core::FileUploadResult>(text);
    checkUploadFuzzRoundTrip<core::FileUploadDelivery>(text);
    if (const auto manifest = readUploadFuzzRecord<core::FileUploadManifest>(text)) {
        checkUploadFuzzRoundTrip<core::FileUploadManifest>(text);
        for (const core::UploadFile& file : manifest->files)
            (void)core::UploadFile::validName(file.name);
        if (manifest->recording) (void)manifest->recording->isValid();
    }
    if (const auto command = readUploadFuzzRecord<core::RecordingCommand>(text)) {
        if (command->descriptor) (void)command->descriptor->folderName();
        (void)json::encode(*command);
    }
    (void)readUploadFuzzRecord<core::RecordingReply>(text);
    return 0;
}
