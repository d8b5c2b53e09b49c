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
#include <string>
#include <vector>

namespace core = corvane::core;
namespace fs = std::filesystem;
namespace json = corvane::json;

namespace {

// The one recording folder each input is written into; the seeds carry this id.
constexpr std::string_view recordFuzzId = "0B40F395-40D2-400B-9FCA-FB8C6DE6D5A3";

// A store root of this process's own, removed when it exits. Free space is not what is fuzzed
// here; a fixed figure keeps the scans off the volume.
struct RecordFuzzRoot {
    fs::path path =
        fs::temp_directory_path() / ("corvane-fuzz-recordings-" + corvane::Uuid::random().text());
    RecordFuzzRoot() {
        core::RecordingFiles::setAvailableBytesSource(
            [](const fs::path&) -> std::optional<std::int64_t> { return std::int64_t(1) << 40; });
    }
    ~RecordFuzzRoot() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& recordFuzzRoot() {
    static const RecordFuzzRoot root;
    return root.path;
}

void checkRecordFuzzRoundTrip(std::string_view text) {
    std::optional<core::LocalRecording> record;
    try {
        record = json::decode<core::LocalRecording>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    // Every record that reads has a JSON form: the reader refuses numbers out of a double's range.
    const std::string written = json::encode(*record);
    if (!(json::decode<core::LocalRecording>(written) == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRecordFuzzRoundTrip(text);

    const fs::path folder = recordFuzzRoot() / std::string(recordFuzzId);
    fs::create_directories(folder);
    corvane::files::writeFileAtomically(folder / "record.json", text);

    asio::io_context context;
    core::LocalRecordingStore store(context.get_executor(), recordFuzzRoot(), 0, 1 << 30);
    auto scan = asio::co_spawn(context, store.load(true), asio::use_future);
    context.run();
    std::vector<core::LocalRecording> listed;
    try {
        listed = scan.get();
    } catch (const core::RecordingFiles::Failure&) {
        // A recovered record that would no longer fit the size limit is not saved.
    }
    for (const core::LocalRecording& record : listed) {
        if (record.id != recordFuzzId) std::abort();
    }
    return 0;
}
