// Reading, checking and finding the one-tap answers of an interaction document at the size
// limit (65,536 bytes of compact JSON), beside parsing the same text into a plain JSON tree.
// The ratio counter of the first benchmark is its time over the plain parse's, both measured
// in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvane/core/interaction_capabilities.hpp"
#include "corvane/core/interaction_document.hpp"

namespace {

namespace core = corvane::core;
namespace json = corvane::json;

// A form of many text fields in sections, one choice field and one submit action, padded with a
// markdown text to exactly the document size limit.
std::string documentAtTheLimit() {
    std::string fields = R"({"pick":{"type":"choice","label":"Target","options":[)"
                         R"({"id":"staging","label":"Staging"},{"id":"prod","label":"Production"},)"
                         R"({"id":"local","label":"Local"}]})";
    std::string sends = R"(["pick")";
    std::string sections;
    for (int section = 0; section < 24; ++section) {
        std::string inputs;
        for (int input = 0; input < 8; ++input) {
            std::string name = "f" + std::to_string(section * 8 + input);
            fields += ",\"" + name + R"(":{"type":"text","label":"Answer )" + name +
                      R"(","minLength":1,"maxLength":200,"initial":"ready",)"
                      R"("visibleWhen":{"op":"not","conditions":[{"op":"eq","field":"pick",)"
                      R"("value":"local"}]}})";
            sends += ",\"" + name + "\"";
            if (input != 0) inputs += ",";
            inputs += R"({"type":"input","id":"i-)" + name + R"(","field":")" + name + "\"}";
        }
        if (section != 0) sections += ",";
        sections += R"({"type":"section","id":"s)" + std::to_string(section) +
                    R"(","title":"Part","children":[)" + inputs + "]}";
    }
    fields += "}";
    sends += "]";
    auto withPadding = [&](std::size_t padding) {
        return R"({"schemaVersion":1,"title":"Release checklist","fields":)" + fields +
               R"(,"body":{"type":"stack","id":"root","children":[{"type":"markdown","id":"m",)"
               R"("text":")" +
               std::string(padding, 'x') +
               R"("},{"type":"input","id":"pick-input","field":"pick"},)" + sections +
               R"(,{"type":"actions","id":"buttons","actions":["send"]}]},"actions":{"send":)"
               R"({"type":"submit","label":"Send","fields":)" +
               sends + "}}}";
    };
    std::size_t base = withPadding(0).size();
    std::string text = withPadding(
        static_cast<std::size_t>(core::InteractionCapabilities::documentByteLimit) - base);
    return text;
}

const std::string& documentText() {
    static const std::string text = documentAtTheLimit();
    return text;
}

// Seconds per plain parse of the document, measured once in this run.
double plainParseSeconds() {
    static const double seconds = [] {
        constexpr int rounds = 200;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            benchmark::DoNotOptimize(json::Document::parse(documentText()));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               rounds;
    }();
    return seconds;
}

void decodeValidateAndShortcuts(benchmark::State& state) {
    const std::string& text = documentText();
    {
        auto document = json::decode<core::InteractionDocument>(text);
        document.validate("en");  // the fixture must be a valid document at the limit
        if (json::encode(document).size() != text.size() || !document.choiceShortcuts({}))
            state.SkipWithError("the fixture is not a valid document at the size limit");
    }
    double reference = plainParseSeconds();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto document = json::decode<core::InteractionDocument>(text);
        document.validate("en");
        benchmark::DoNotOptimize(document.choiceShortcuts(document.initialValues()));
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
    state.counters["ratio_to_plain_parse"] = ours / reference;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decodeValidateAndShortcuts)->Unit(benchmark::kMicrosecond);

void plainParse(benchmark::State& state) {
    const std::string& text = documentText();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::Document::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(plainParse)->Unit(benchmark::kMicrosecond);

}  // namespace
