// Opens a session folder whose "journal.jsonl" holds arbitrary bytes. Opening either fails with
// one of the journal's own errors or gives a journal whose file holds only complete lines and
// that takes the next event.
#include <stdlib.h>
#include <unistd.h>

#include <corvane/platform/files.hpp>
#include <corvane/platform/json.hpp>
#include <corvane/terminal/journal.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using corvane::terminal::TerminalEvent;
using corvane::terminal::TerminalFailure;
using corvane::terminal::TerminalJournal;

namespace {

const fs::path& fuzzSessionFolder() {
    static const fs::path folder = [] {
        std::string pattern = fs::temp_directory_path() / "corvane-journal-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern) / "session";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = fuzzSessionFolder();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    corvane::files::createFolders(folder);
    corvane::files::writeFileAtomically(folder / "journal.jsonl", corvane::ByteView(data, size));
    try {
        TerminalJournal journal(folder, "fuzz", {80, 24});
        const auto kept = fs::file_size(folder / "journal.jsonl");
        if (kept > size || (kept > 0 && data[kept - 1] != '\n')) std::abort();
        journal.append({journal.position() + 1, TerminalEvent::Kind::exit, std::nullopt,
                        std::nullopt, std::nullopt});
    } catch (const TerminalFailure&) {
    } catch (const corvane::json::DecodeError&) {
    }
    return 0;
}
