// The reader of one agent conversation's log, shared by its sources: the lifecycle, finding and
// watching the log and the queries (native_history_reader.cpp), and the scan that reads the log
// into the index (native_history_scan.cpp).
#pragma once

#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/file_events.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/terminal/native_history.hpp"

namespace corvane::terminal {

class NativeHistoryReader final : public TerminalNativeHistory,
                                  public Actor,
                                  public std::enable_shared_from_this<NativeHistoryReader> {
  public:
    // Log bytes read in one scan step, and the most bytes looked at for the first line feed.
    static constexpr std::size_t chunkBytes = 1'048'576;
    static constexpr std::size_t headerProbeBytes = 4'096;
    static constexpr std::size_t headerLimitBytes = 1'048'576;
    // Most log bytes read in one scan step.
    static constexpr std::size_t stepBytes = 4 * 1'048'576;
    // While the scan is behind the log, its steps go on in the transaction the step before left
    // open until it holds this many bytes of the log, or a quarter of the log indexed before it
    // if that is more: a commit writes every page the transaction touched, and the records of a
    // long log touch pages all over the index's indexes, whose pages grow with the log indexed.
    static constexpr std::size_t catchUpTransactionBytes = 4 * 1'048'576;
    static constexpr std::uint64_t catchUpTransactionShare = 4;  // of the log indexed before
    // Rebuilds of a damaged index in a row, without a step that went through, before the
    // damage counts as a failure.
    static constexpr int maximumDamageRebuilds = 2;

    NativeHistoryReader(const asio::any_io_executor& executor, const Start& start);
    // Schedules the first open, after `after` when given.
    void begin(std::optional<Finished> after);

    asio::awaitable<Manifest> manifest(std::int64_t before, bool newer, std::int64_t limit,
                                       std::optional<double> maximumWait) override;
    asio::awaitable<Manifest> prompts(std::int64_t before, bool newer, std::int64_t limit,
                                      std::optional<double> maximumWait) override;
    asio::awaitable<Changes> changes(std::uint64_t since,
                                     std::optional<double> maximumWait) override;
    asio::awaitable<Payload> payload(std::vector<std::string> items, std::int64_t fromPart,
                                     std::optional<double> maximumWait) override;
    asio::awaitable<void> stop() override;
    void cancel() override;
    void suspend() override;
    void resume() override;

  private:
    // The manifest of all items or of the prompts only, once the scan allows.
    asio::awaitable<Manifest> manifestQuery(std::int64_t before, bool newer, bool promptsOnly,
                                            std::int64_t limit, std::optional<double> maximumWait);

    // A wait ends with "still indexing" (true when the maximum wait ran out first) or an error.
    using WaitResult = std::variant<bool, std::exception_ptr>;
    struct Waiter {
        std::uint64_t id = 0;
        Gate<WaitResult> released;
        std::shared_ptr<asio::cancellation_signal> timer;  // ends its timer; none without one
    };
    struct Published {
        std::optional<TerminalTranscriptSource> source;
        std::optional<TerminalNativeActivity> activity;
    };
    // Where the scan found the log's first line to lead.
    enum class Header { unusable, foreign, ours };

    template <typename Work>
    void post(Work work);

    // Lifecycle and watching, on the strand.
    void open();
    // Opens the index unless it is open; a failure is kept as the index failure.
    void openIndex();
    // When SQLite found the index damaged: sets its files aside and opens a new, empty index,
    // read from the log's start. False when the index is not damaged.
    bool replaceDamagedIndex();
    struct Found {
        files::FileDescriptor handle;
        std::filesystem::path path;
    };
    std::optional<Found> locate() const;
    void fileChanged(std::uint32_t events);
    void folderChanged();
    void closeFile();
    void stopNow();
    void suspendWatching();
    void publish(bool indexing);

    // The scan (native_history_scan.cpp).
    void readAvailable();
    void scanStep();
    // Runs the next step on a later turn of the strand; nothing once the reader is gone.
    void scheduleScanStep();
    // Parses the lines, in order, and appends what they make to the index's transaction.
    void takeLines(std::span<const TerminalLogLines::Line> lines);
    Header checkHeader(const Bytes& header) const;
    Bytes readAt(std::uint64_t offset, std::size_t length) const;
    // The scan ended: the waiters learn that it is no longer indexing.
    void endScan();

    // Queries.
    template <typename Result>
    using Body = std::function<Result(TerminalNativeHistoryIndex&, bool indexing)>;
    template <typename Result>
    static asio::awaitable<Result> scanned(std::shared_ptr<NativeHistoryReader> self,
                                           std::optional<double> maximumWait, Body<Result> body);
    asio::awaitable<bool> waitForScan(std::optional<double> maximumWait);
    static asio::awaitable<void> waitTimer(std::weak_ptr<NativeHistoryReader> reader,
                                           std::uint64_t id, std::chrono::nanoseconds wait,
                                           std::shared_ptr<asio::cancellation_signal> signal);
    void finishWaiter(std::uint64_t id, const WaitResult& result, bool fromTimer = false);
    void finishWaiters(const WaitResult& result);
    void queryEnded();

    const TerminalProvider provider_;
    const std::string identity_;
    const std::uint64_t binding_;
    const std::filesystem::path home_;
    const std::filesystem::path indexFolder_;
    const SourceChanged sourceChanged_;
    const ActivityChanged activityChanged_;

    std::optional<FileWatch> source_;           // the open log
    std::optional<FileWatch> directorySource_;  // the folder that holds it
    std::optional<files::FileDescriptor> handle_;
    bool available_ = false;
    std::unique_ptr<TerminalNativeHistoryIndex> index_;
    std::exception_ptr indexFailure_;
    TerminalSemanticParser parser_;
    TerminalLogLines pending_;
    bool cancelled_ = false;
    bool suspended_ = false;
    bool suspendWanted_ = false;
    std::int64_t requests_ = 0;
    bool scanComplete_ = false;
    std::optional<Published> published_;
    std::vector<Waiter> waiters_;
    std::uint64_t lastWaiter_ = 0;
    int damageRebuilds_ = 0;
};

}  // namespace corvane::terminal
