// Feeds arbitrary bytes to the recording store as one recording's "record.json" and scans the
// store: only a record of that folder's id may be listed, and a record that reads must write a
// text that reads back as the same record.
#include <corvane/core/local_recording_store.hpp>
#include <corvane/core/recording_files.hpp>
#include <corvane/platform/files.hpp>
#include <corvane/platform/uuid.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace core = corvane::core;
namespace fs = std::filesystem;
namespace json = corvane::json;

namespace {

const fs::path& recordFuzzRoot() {
    static const fs::path root =
        fs::temp_directory_path() / ("corvane-fuzz-recordings-" + corvane::Uuid::random().text());
    return root;
}

const std::string& recordFuzzId() {
    static const std::string id = corvane::Uuid::random().text();
    return id;
}

void checkRecordFuzzRoundTrip(std::string_view text) {
    std::optional<core::LocalRecording> record;
    try {
        record = json::decode<core::LocalRecording>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    std::string written;
    try {
        written = json::encode(*record);
    } catch (const json::EncodeError&) {
        return;  // a number too large for a double reads as infinity, which has no JSON form
    }
    if (!(json::decode<core::LocalRecording>(written) == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRecordFuzzRoundTrip(text);

    // Free space is not what is fuzzed here; a fixed figure keeps the scan off the volume.
    core::RecordingFiles::setAvailableBytesSource(
        [](const fs::path&) -> std::optional<std::int64_t> { return std::int64_t(1) << 40; });
    const fs::path folder = recordFuzzRoot() / recordFuzzId();
    fs::create_directories(folder);
    corvane::files::writeFileAtomically(folder / "record.json", text);

    asio::io_context context;
    core::LocalRecordingStore store(context.get_executor(), recordFuzzRoot(), 0, 1 << 30);
    auto listed = asio::co_spawn(context, store.load(true), asio::use_future);
    context.run();
    for (const core::LocalRecording& record : listed.get()) {
        if (record.id != recordFuzzId()) std::abort();
    }
    return 0;
}
