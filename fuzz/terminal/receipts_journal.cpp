// Replays arbitrary bytes as the receipts journal of a small receipts file. With an even first
// byte the rest follows the file's own header, so that the fuzzer reaches the receipt lines past
// the digest check. Replay never throws, applies at most one receipt per line after the header,
// and leaves a map that encodes and decodes back to itself.
#include <corvane/platform/json.hpp>
#include <corvane/terminal/session_records.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

using corvane::ByteView;
using corvane::terminal::StoredReceipts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string file =
        R"({"A":{"epoch":"E","lease":"L","digest":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
        R"("receipt":{"id":"A","state":"pending"}}})";
    std::string journal = (data[0] % 2 == 0)
                              ? corvane::terminal::receiptsJournalHeader(corvane::asBytes(file))
                              : std::string();
    journal.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    StoredReceipts receipts = corvane::json::decode<StoredReceipts>(file);
    const std::size_t applied = corvane::terminal::replayReceiptsJournal(
        receipts, corvane::asBytes(file), corvane::asBytes(journal));
    const auto lines = static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
    if (applied > 0 && applied >= lines) std::abort();  // the header line applies nothing
    if (corvane::json::decode<StoredReceipts>(corvane::json::encode(receipts)) != receipts)
        std::abort();
    return 0;
}
