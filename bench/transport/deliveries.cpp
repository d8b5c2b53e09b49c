// The delivery queue's hot paths beside their plain references, each measured in this run:
// - writing one record durably, beside files::writeFileAtomically of the same bytes;
// - creating a message delivery on a running host (checks, limits, decision, durable record),
//   beside files::writeFileAtomically of the record's bytes;
// - the history of a phone with 10,000 deliveries, beside a plain sort of the same summaries;
// - an interaction document at the size limit (65,536 bytes) decoded strictly and validated,
//   beside json::Document::parse of the text and beside core's decode and validate().
// Each "ours" benchmark reports `ratio_to_reference` (its time over the reference's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/core/interaction_document.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/transport/delivery_documents.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using namespace corvane::transport;

// Seconds per call of `work`, over `rounds` calls.
double secondsPer(int rounds, const std::function<void()>& work) {
    // Gives a plain mean, so one slow call raises the result in proportion. `rounds` must be above
    // zero because it is the divisor.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Times the whole loop with its own clock, because the ratio is computed here and needs the time
// itself. `referenceSeconds` must be seconds per call, as secondsPer returns: a mean of 30 µs
// against a reference of 20 µs reports 1.5.
template <typename Work>
void measure(benchmark::State& state, double referenceSeconds, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        work();
    // The division waits until the loop has ended, when state.iterations() is the number of calls
    // that were made.
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_reference"] = ours / referenceSeconds;
}

// Owns a fresh directory under /tmp and deletes it with its contents on destruction. A type that
// keeps its files here declares its Folder first, so that the members using it are destroyed
// before the directory goes.
class Folder {
  public:
    Folder() {
        std::string name = "/tmp/corvane-bench-deliveries-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // `name` holds the real path only after the call.
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The records, the paired phone and the history query all use this one id, so it has to change for
// all of them together.
const std::string clientID(43, 'A');

DeliveryRecord linkRecord(std::string id, std::int64_t created) {
    DeliveryRecord record;
    record.clientID = clientID;
    record.summary.id = id;
    record.summary.action = "link";
    record.summary.title = "Build report";
    record.summary.url = record.delivery.url = "https://example.com/report";
    record.summary.createdUnixMilliseconds = created;
    record.summary.status = std::string(deliveryQueued);
    // The id is moved only here, after summary.id has taken its copy. Moving it earlier would
    // leave the summary without a dependable id.
    record.delivery.requestID = std::move(id);
    record.delivery.action = "link";
    return record;
}

// Builds a queue that needs no host: every client counts as paired. The queue is returned as a
// temporary, so it is constructed directly in the caller's variable or member.
DeliveryQueue queueIn(const fs::path& root) {
    DeliveryQueueEnvironment environment;
    // Captures a copy of the path, since `root` is only a reference and the callback outlives this
    // call.
    environment.root = [root] { return root; };
    environment.pairedClient = [](std::string_view) { return true; };
    return DeliveryQueue(corvane::systemClock(), std::move(environment));
}

void saveRecord(benchmark::State& state) {
    Folder folder;
    DeliveryQueue queue = queueIn(folder.path());
    // No mutex is taken around the Locked calls here, as the queue is local to this function.
    // queueMessage works on a running server's queue and holds deliveryMutex() for them.
    queue.loadLocked();
    const DeliveryRecord record = linkRecord(contentID(), 1);
    const std::string bytes = json::encode(record);
    const fs::path plain = folder.path() / "plain.json";
    // The reference overwrites one file in the same temporary folder with bytes encoded
    // beforehand, so it pays for the write alone and not for building the JSON.
    const double reference =
        secondsPer(200, [&] { corvane::files::writeFileAtomically(plain, bytes); });
    measure(state, reference, [&] { queue.saveLocked(record); });
}
BENCHMARK(saveRecord)->Unit(benchmark::kMicrosecond);

// Shares its name with the function it measures, so the call inside must stay qualified;
// unqualified it would find this benchmark.
void writeFileAtomically(benchmark::State& state) {
    Folder folder;
    const std::string bytes = json::encode(linkRecord(contentID(), 1));
    const fs::path plain = folder.path() / "plain.json";
    for (auto _ : state)
        corvane::files::writeFileAtomically(plain, bytes);
}
BENCHMARK(writeFileAtomically)->Unit(benchmark::kMicrosecond);

// A host with Terminals and Files on, a phone in its paired list and its queue in a folder.
struct QueueingHost {
    Folder folder;
    std::shared_ptr<Server> server;
    QueueingHost() {
        ServerOptions options;
        options.deliveryDirectory = (folder.path() / "Deliveries").string();
        server = Server::start(generateIdentity(), 0, options, {});
        server->withIdentity([](IdentityKeeper& keeper) {
            AuthorizedClient phone;
            phone.id = clientID;
            phone.name = "Bench";
            keeper.record().clients.push_back(phone);
            keeper.raiseRevision();
        });
        server->setTerminalsAvailable(true);
    }
    // Closes the server before any member is destroyed; then the server pointer is released and
    // the folder, declared first, is removed last.
    ~QueueingHost() { server->close(); }
};

ContentCommand benchMessage(int index) {
    ContentCommand command;
    command.action = "message";
    command.category = "custom_message";
    command.title = "Build finished";
    command.body = "All 12 targets built in 41 s";
    // A source of its own each time, so that the rate limit never refuses.
    command.source = "ci-" + std::to_string(index);
    command.eventID = "build-" + std::to_string(index);
    return command;
}

void queueMessage(benchmark::State& state) {
    QueueingHost host;
    // Index -1 gives this first delivery the source "ci--1", which cannot clash with the timed
    // ones that start at "ci-0". Its encoded delivery supplies the bytes for the reference write.
    const std::string bytes =
        json::encode(*queueDelivery(*host.server, clientID, benchMessage(-1)).delivery);
    const fs::path plain = host.folder.path() / "plain.json";
    const double reference =
        secondsPer(200, [&] { corvane::files::writeFileAtomically(plain, bytes); });
    int index = 0;
    const auto start = std::chrono::steady_clock::now();
    // Seconds spent finishing deliveries, taken off the total below. With 10 ms in all, 4 ms of it
    // finishing, 100 iterations give 60 µs each. Only the two counters leave this time out; the
    // benchmark's own time column includes it.
    double finishing = 0;
    for (auto _ : state) {
        const ContentResult result = queueDelivery(*host.server, clientID, benchMessage(index++));
        // Finished again outside the measure, so that the queue never fills.
        const auto finishStart = std::chrono::steady_clock::now();
        {
            // Taken after finishStart is read, so that any wait for the lock is subtracted too.
            // The inner scope releases it before the clock is read again and before the next
            // queueDelivery.
            std::lock_guard lock(host.server->deliveryMutex());
            DeliveryQueue& queue = host.server->deliveriesLocked();
            queue.finishLocked(*queue.recordsLocked().at(result.delivery->id), deliverySaved);
        }
        finishing +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - finishStart).count();
    }
    const double ours =
        (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
         finishing) /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_reference"] = ours / reference;
    state.counters["us_per_delivery"] = ours * 1e6;
}
BENCHMARK(queueMessage)->Unit(benchmark::kMicrosecond);

// A queue of 10,000 finished deliveries written through a fake writer that keeps nothing, so
// that only the table is measured.
struct LargeQueue {
    Folder folder;
    // Must stay below `folder`, because members are initialized in declaration order and this one
    // reads folder.path().
    DeliveryQueue queue = queueIn(folder.path());
    LargeQueue() {
        queue.loadLocked();
        // Has to be replaced before the loop, or filling the table would write its records to
        // disk.
        queue.persistDeliveryJSON = [](const fs::path&, std::string_view) {};
        for (int index = 0; index < 10000; ++index) {
            // Times run from 1000 to 1996 and then start over, so indexes 0 and 997 both get 1000.
            // The sort therefore meets input that is not in order and has many ties.
            DeliveryRecord record = linkRecord(contentID(), 1000 + index % 997);
            // Indexes 0, 10, 20 and so on stay unfinished: 1,000 of the 10,000 records.
            record.finished = index % 10 != 0;
            queue.saveLocked(record);
        }
    }
};

// Copies every summary, sorts them all newest first and keeps 200. Ties come out in no fixed
// order. The table must hold at least 200 records, since resize would otherwise add empty
// summaries.
void plainSort(const DeliveryQueue& queue) {
    std::vector<DeliverySummary> summaries;
    for (const auto& [id, record] : queue.recordsLocked())
        summaries.push_back(record->summary);
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        return a.createdUnixMilliseconds > b.createdUnixMilliseconds;
    });
    summaries.resize(200);
    benchmark::DoNotOptimize(summaries);
}

void history(benchmark::State& state) {
    // Static because the library may call this function several times while it settles on an
    // iteration count, and filling the table each time would be slow. The reference is still
    // measured anew on each call.
    static LargeQueue large;
    const double reference = secondsPer(20, [&] { plainSort(large.queue); });
    measure(state, reference,
            [&] { benchmark::DoNotOptimize(large.queue.historyLocked(clientID)); });
}
BENCHMARK(history)->Unit(benchmark::kMicrosecond);

void historyPlainSort(benchmark::State& state) {
    static LargeQueue large;
    for (auto _ : state)
        plainSort(large.queue);
}
BENCHMARK(historyPlainSort)->Unit(benchmark::kMicrosecond);

// A form of many text fields in sections, a choice and a submit action, padded with a markdown
// text to exactly 65,536 bytes.
const std::string& documentAtTheLimit() {
    static const std::string text = [] {
        // Opens with "pick", as `sends` does, so every later field can begin with a comma.
        // `inputs` and `sections` start empty and need a check for their first element.
        std::string fields = R"({"pick":{"type":"choice","label":"Target","options":[)"
                             R"({"id":"staging","label":"Staging"},{"id":"prod","label":"Prod"}]})";
        std::string sends = R"(["pick")";
        std::string sections;
        for (int section = 0; section < 24; ++section) {
            std::string inputs;
            for (int input = 0; input < 8; ++input) {
                // Numbers the fields across sections: section 2, input 3 is f19, and the last is
                // f191. With "pick" that makes 193 fields.
                const std::string name = "f" + std::to_string(section * 8 + input);
                fields += ",\"" + name + R"(":{"type":"text","label":"Answer )" + name +
                          R"(","minLength":1,"maxLength":200,"initial":"ready",)"
                          R"("visibleWhen":{"op":"not","conditions":[{"op":"eq","field":"pick",)"
                          R"("value":"staging"}]}})";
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
        // Captures the strings by reference, so it may be called only after `fields` and `sends`
        // have been closed above.
        auto withPadding = [&](std::size_t padding) {
            // "presentation" is written out, as the host writes it back.
            return R"({"schemaVersion":1,"title":"Release checklist","presentation":{},)"
                   R"("fields":)" +
                   fields +
                   R"(,"body":{"type":"stack","id":"root","children":[{"type":"markdown",)"
                   R"("id":"m","text":")" +
                   std::string(padding, 'x') +
                   R"("},{"type":"input","id":"pick-input","field":"pick"},)" + sections +
                   R"(,{"type":"actions","id":"buttons","actions":["send"]}]},"actions":)"
                   R"({"send":{"type":"submit","label":"Send","fields":)" +
                   sends + "}}}";
        };
        // Builds the text once unpadded to learn its length, then again with the difference:
        // 60,000 bytes unpadded would take 5,536 x's. This is exact because each x is one byte and
        // needs no escape. The unpadded text must not exceed the limit, as the subtraction is
        // unsigned.
        return withPadding(maximumDocumentBytes - withPadding(0).size());
    }();
    return text;
}

void decodeAndValidate(benchmark::State& state) {
    const std::string& text = documentAtTheLimit();
    // One untimed pass first, so that a document the rules reject ends as a skipped benchmark with
    // the reason, not as an exception from the timed loop.
    try {
        InteractionDocument::decodeStrictly(text).validate();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double reference =
        secondsPer(200, [&] { benchmark::DoNotOptimize(json::Document::parse(text)); });
    measure(state, reference, [&] {
        const InteractionDocument document = InteractionDocument::decodeStrictly(text);
        document.validate();
        benchmark::DoNotOptimize(document);
    });
    // Total bytes over all iterations, from which the library derives a throughput. All three
    // document benchmarks use the same text, so their rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decodeAndValidate)->Unit(benchmark::kMicrosecond);

void plainParse(benchmark::State& state) {
    const std::string& text = documentAtTheLimit();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::Document::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(plainParse)->Unit(benchmark::kMicrosecond);

void coreDecodeAndValidate(benchmark::State& state) {
    const std::string& text = documentAtTheLimit();
    for (auto _ : state) {
        // Spelled in full because the bare name is looked up through corvane::transport, as in
        // decodeAndValidate. Each iteration starts again from the text, so parsing is part of the
        // time.
        auto document = json::decode<corvane::core::InteractionDocument>(text);
        document.validate("en");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(coreDecodeAndValidate)->Unit(benchmark::kMicrosecond);

}  // namespace
