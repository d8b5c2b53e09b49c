// Feeds a transcript one JSON text per line: an array of stored runs is restored (and stored
// again for each block of 64 sequence numbers), a stored-history query becomes the query that
// the following manifests and pages answer, and a transcript source, manifest or page is taken
// in. After every call the runs must stay sorted and well-formed and each conversation's order
// must strictly ascend; calls may refuse but never crash.
#include <corvane/terminal/model.hpp>
#include <corvane/terminal/transcript.hpp>

#include <cstdlib>
#include <string_view>

namespace json = corvane::json;
using namespace corvane::terminal;

namespace {

void checkShape(const TerminalTranscript& transcript) {
    for (const auto& [binding, conversation] : transcript.conversations) {
        for (std::size_t index = 0; index < conversation.runs.size(); ++index) {
            const auto& run = conversation.runs[index];
            if (run.lower > run.upper) std::abort();
            if (index > 0 && conversation.runs[index - 1].lower > run.lower) std::abort();
        }
        for (std::size_t index = 1; index < conversation.order.size(); ++index)
            if (conversation.order[index - 1].sequence >= conversation.order[index].sequence)
                std::abort();
    }
}

void storeBlocks(const TerminalTranscript& transcript) {
    constexpr std::int64_t block = 64;
    constexpr int maximumBlocks = 64;  // per run, so that a wide run stays quick
    for (const auto& [binding, conversation] : transcript.conversations)
        for (const auto& run : conversation.runs) {
            std::int64_t lower = run.lower;
            for (int count = 0; count < maximumBlocks; ++count) {
                const std::int64_t upper = lower > TerminalTranscript::largestSequence - (block - 1)
                                               ? TerminalTranscript::largestSequence
                                               : lower + (block - 1);
                (void)transcript.stored(binding, {lower, upper});
                if (upper >= run.upper || upper == TerminalTranscript::largestSequence) break;
                lower = upper + 1;
            }
        }
}

template <class Call>
void attempt(Call&& call) {
    try {
        call();
    } catch (const TerminalFailure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    TerminalTranscript transcript({"H", "S"});
    transcript.marker = TerminalTranscriptSource{
        "conv-1", 2, "0B6E5C2A-9F51-4C8E-B2D3-1A7F4E6C9D01", 1, false, true};
    TerminalStoredHistoryQuery query;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (auto runs = json::tryDecode<std::vector<TerminalTranscript::StoredRun>>(line)) {
            if (!runs->empty())
                attempt([&] { transcript.restore(*runs, runs->front().source.binding); });
            checkShape(transcript);
            storeBlocks(transcript);
        } else if (auto asked = json::tryDecode<TerminalStoredHistoryQuery>(line)) {
            query = std::move(*asked);
        } else if (auto source = json::tryDecode<TerminalTranscriptSource>(line)) {
            attempt([&] { transcript.receive(*source); });
        } else if (auto manifest = json::tryDecode<TerminalSegmentManifest>(line)) {
            attempt([&] { transcript.apply(*manifest, query); });
        } else if (auto page = json::tryDecode<TerminalStoredHistoryPage>(line)) {
            attempt([&] { transcript.apply(*page, query); });
        }
        checkShape(transcript);
    }
    return 0;
}
