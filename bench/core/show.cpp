// Reading the two largest presentation commands a phone sends: a "save" whose text is at its
// limit (786,432 bytes as written) and a "handoff" whose show state is at its limit (65,536
// bytes), each beside parsing the same text into a plain JSON tree. The ratio counter is the
// decode's time over the plain parse's, both measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvane/core/presentation_wire.hpp"

namespace {

namespace core = corvane::core;
namespace json = corvane::json;

// A deck text of lines that, written as a JSON string with its quotes, is `bytes` long.
std::string saveCommand(std::size_t bytes) {
    std::string text;
    const std::string line = "- a point on the slide, with \"quotes\"\n";
    const std::size_t lineBytes = json::encode(line).size() - 2;
    while (text.size() < bytes) {
        if (json::encode(text).size() + lineBytes > bytes) break;
        text += line;
    }
    text.append(bytes - json::encode(text).size(), 'x');
    core::PresentationWireCommand save(core::PresentationWireCommand::Action::save, "deck-id");
    save.base = std::string(64, 'a');
    save.requestID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    save.text = std::move(text);
    return core::encodeWire(save);
}

// A show of 40 slides with a history, padded by one show value to `bytes` as written.
std::string handoffCommand(std::size_t bytes) {
    core::PresentationRoute route{"revision", {}};
    for (int slide = 0; slide < 40; ++slide)
        route.slides.push_back({"slide-" + std::to_string(slide), 3, slide % 5 == 4});
    auto show = *core::PresentationShow::start("show", route, std::nullopt);
    for (int i = 0; i < 100; ++i)
        show.apply({"command-" + std::to_string(i), "show", std::nullopt,
                    core::PresentationCommand::next()},
                   false);
    const auto stateBytes = [&] {
        return json::encode(show, core::presentationWireEncoding).size();
    };
    show.apply({"pad", "show", std::nullopt, core::PresentationCommand::set("pad", "")}, false);
    const std::size_t padding = bytes - stateBytes();
    // The show's own limit on a value does not bind a show read from the phone, so the pad is
    // written into the JSON text.
    std::string state = json::encode(show, core::presentationWireEncoding);
    state.replace(state.find(R"("pad":"")"), 8, R"("pad":")" + std::string(padding, 'p') + "\"");
    return R"({"action":"handoff","deck":"deck-id","state":)" + state + "}";
}

struct Fixture {
    std::string text;
    std::size_t measured;  // the bytes held to the limit
};

const Fixture& save() {
    static const Fixture fixture{saveCommand(786432), 786432};
    return fixture;
}
const Fixture& handoff() {
    static const Fixture fixture{handoffCommand(65536), 65536};
    return fixture;
}

double plainParseSeconds(const std::string& text) {
    constexpr int rounds = 50;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(json::Document::parse(text));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void decodeBeside(benchmark::State& state, const Fixture& fixture, bool checkState) {
    const std::string& text = fixture.text;
    const auto command = json::decode<core::PresentationWireCommand>(text);
    const bool atLimit = checkState ? json::encode(*command.state).size() == fixture.measured
                                    : json::encode(*command.text).size() == fixture.measured;
    if (!atLimit) state.SkipWithError("the fixture is not at its limit");
    const double reference = plainParseSeconds(text);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::decode<core::PresentationWireCommand>(text));
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_plain_parse"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decodeSave(benchmark::State& state) {
    decodeBeside(state, save(), false);
}
BENCHMARK(decodeSave)->Unit(benchmark::kMicrosecond);

void decodeHandoff(benchmark::State& state) {
    decodeBeside(state, handoff(), true);
}
BENCHMARK(decodeHandoff)->Unit(benchmark::kMicrosecond);

void plainParseSave(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(json::Document::parse(save().text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save().text.size()));
}
BENCHMARK(plainParseSave)->Unit(benchmark::kMicrosecond);

void plainParseHandoff(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(json::Document::parse(handoff().text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * handoff().text.size()));
}
BENCHMARK(plainParseHandoff)->Unit(benchmark::kMicrosecond);

}  // namespace
