// The small shared records of the terminal model: journal events, input receipts, sizes,
// providers, the one error type with its user-facing sentences, and the fixed limits.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {

// Fixed limits of the terminal stack.
struct TerminalPolicy {
    TerminalPolicy() = delete;
    static constexpr std::int64_t version = 1;
    static constexpr std::int64_t maximumSessions = 256;
    static constexpr std::int64_t historyRows = 50'000;
    static constexpr std::int64_t historyBytes = 32 * 1024 * 1024;
    static constexpr std::int64_t replayBytes = 16 * 1024 * 1024;
    static constexpr std::int64_t maximumOutputEventBytes = 128 * 1024;
    static constexpr std::int64_t maximumInputBytes = 1024 * 1024;
    static constexpr std::int64_t maximumMessageBytes = 4 * 1024 * 1024;
    static constexpr std::int64_t followHeartbeatSeconds = 15;
    static constexpr std::int64_t followVersion = 8;
};

struct TerminalSize {
    std::int64_t columns = 0;
    std::int64_t rows = 0;

    // 10 to 500 columns and 2 to 300 rows, both inclusive.
    bool isValid() const { return columns >= 10 && columns <= 500 && rows >= 2 && rows <= 300; }

    bool operator==(const TerminalSize&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSize;
        return std::tuple{json::field("columns", &S::columns), json::field("rows", &S::rows)};
    }
};

// What a terminal runs.
enum class TerminalProvider { codex, claude, shell };

constexpr auto jsonEnumValues(TerminalProvider) {
    return std::array{std::pair{TerminalProvider::codex, std::string_view("codex")},
                      std::pair{TerminalProvider::claude, std::string_view("claude")},
                      std::pair{TerminalProvider::shell, std::string_view("shell")}};
}

// Every provider, in the order a "list" reply offers them.
inline constexpr std::array allTerminalProviders{TerminalProvider::codex, TerminalProvider::claude,
                                                 TerminalProvider::shell};

// The provider's display title: the application's own title when one is set, else the built-in
// "Codex", "Claude" or "Shell".
std::string providerTitle(TerminalProvider provider);
// Replaces the process-wide table of application titles (empty by default). Thread-safe.
void setProviderDisplayNames(std::map<TerminalProvider, std::string> names);

// One entry of a terminal's output journal.
struct TerminalEvent {
    enum class Kind { output, resize, exit, gap };

    std::uint64_t position = 0;
    Kind kind = Kind::output;
    std::optional<Bytes> data;
    std::optional<TerminalSize> size;
    std::optional<std::int32_t> exitCode;

    bool operator==(const TerminalEvent&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalEvent;
        return std::tuple{json::field("position", &S::position), json::field("kind", &S::kind),
                          json::field("data", &S::data), json::field("size", &S::size),
                          json::field("exitCode", &S::exitCode)};
    }
};

constexpr auto jsonEnumValues(TerminalEvent::Kind) {
    using K = TerminalEvent::Kind;
    return std::array{std::pair{K::output, std::string_view("output")},
                      std::pair{K::resize, std::string_view("resize")},
                      std::pair{K::exit, std::string_view("exit")},
                      std::pair{K::gap, std::string_view("gap")}};
}

// The delivery state of one input request.
struct TerminalReceipt {
    enum class State { pending, delivered, rejected, unknown };

    std::string id;
    State state = State::pending;
    std::optional<std::string> detail;

    bool operator==(const TerminalReceipt&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalReceipt;
        return std::tuple{json::field("id", &S::id), json::field("state", &S::state),
                          json::field("detail", &S::detail)};
    }
};

constexpr auto jsonEnumValues(TerminalReceipt::State) {
    using K = TerminalReceipt::State;
    return std::array{std::pair{K::pending, std::string_view("pending")},
                      std::pair{K::delivered, std::string_view("delivered")},
                      std::pair{K::rejected, std::string_view("rejected")},
                      std::pair{K::unknown, std::string_view("unknown")}};
}

// The one error of the terminal stack; its sentence is what the phone shows.
class TerminalFailure : public std::exception {
  public:
    enum class Kind {
        command,
        versionMismatch,
        invalid,
        unavailable,
        forbidden,
        notFound,
        stale,
        busy,
        storage
    };

    // Thrown as `command` while another operation on the same terminal runs.
    static constexpr std::string_view operationStillCompleting = terminal::operationStillCompleting;

    static TerminalFailure command(std::string sentence);
    static TerminalFailure versionMismatch(std::optional<std::int64_t> phone,
                                           std::optional<std::int64_t> mac);
    static TerminalFailure invalid();
    static TerminalFailure unavailable();
    static TerminalFailure forbidden();
    static TerminalFailure notFound();
    static TerminalFailure stale();
    static TerminalFailure busy();
    static TerminalFailure storage();

    Kind kind() const { return kind_; }
    // Only for `versionMismatch`: the versions it was made with.
    std::optional<std::int64_t> phoneVersion() const { return phone_; }
    std::optional<std::int64_t> hostVersion() const { return mac_; }

    const std::string& errorDescription() const { return sentence_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

  private:
    TerminalFailure(Kind kind, std::string sentence)
        : kind_(kind), sentence_(std::move(sentence)) {}
    Kind kind_;
    std::string sentence_;
    std::optional<std::int64_t> phone_;
    std::optional<std::int64_t> mac_;
};

}  // namespace corvane::terminal
