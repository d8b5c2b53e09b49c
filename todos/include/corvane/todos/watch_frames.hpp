// The frames between watch and phone. A watch request and the Mac's reply travel in chunks, one
// chunk per frame: the watch uploads the request's chunks and the phone acknowledges each, then
// the watch downloads the reply's chunks. Every frame is checked against fixed limits as it is
// read, in both directions.
//
// A frame is one JSON object written with the encoder's defaults ("/" as "\/", keys in
// declaration order), `data` as padded standard Base64 and "error" left out when there is none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::todos {

enum class WatchMessageDomain { todos, questions };
constexpr auto jsonEnumValues(WatchMessageDomain) {
    return std::array{std::pair{WatchMessageDomain::todos, std::string_view("todos")},
                      std::pair{WatchMessageDomain::questions, std::string_view("questions")}};
}

// The error codes of an exchange, thrown and carried in failure frames.
enum class WatchMessageError { locked, unavailable, invalid, payloadTooLarge, replyTimedOut };
constexpr auto jsonEnumValues(WatchMessageError) {
    using E = WatchMessageError;
    return std::array{std::pair{E::locked, std::string_view("locked")},
                      std::pair{E::unavailable, std::string_view("unavailable")},
                      std::pair{E::invalid, std::string_view("invalid")},
                      std::pair{E::payloadTooLarge, std::string_view("payloadTooLarge")},
                      std::pair{E::replyTimedOut, std::string_view("replyTimedOut")}};
}

// A WatchMessageError thrown.
class WatchMessageFailure : public std::runtime_error {
  public:
    explicit WatchMessageFailure(WatchMessageError code)
        : std::runtime_error("watch message error: " + std::string(json::rawText(code))),
          code_(code) {}
    WatchMessageError code() const noexcept { return code_; }

  private:
    WatchMessageError code_;
};

// The largest encoded frame, on writing and on reading.
inline constexpr std::size_t watchFrameLimit = 2'097'152;
// The largest request, reply, `total` and `chunkBytes`.
inline constexpr std::int64_t watchMessageLimit = 1'048'576;
// The largest `hostPin`, in UTF-8 bytes.
inline constexpr std::size_t watchHostPinLimit = 256;

struct WatchMessageFrame {
    enum class Kind { upload, acknowledgement, download, reply, failure };

    WatchMessageDomain domain = WatchMessageDomain::todos;
    Kind kind = Kind::upload;
    std::string requestID;
    std::string hostPin;
    std::int64_t offset = 0;
    std::int64_t total = 0;
    std::string digest;  // SHA-256 of the whole request or reply, lower-case hexadecimal
    std::int64_t chunkBytes = 1;
    Bytes data;
    std::optional<WatchMessageError> error;

    bool operator==(const WatchMessageFrame&) const = default;
    static constexpr auto jsonFields() {
        using S = WatchMessageFrame;
        return std::tuple{
            json::field("domain", &S::domain),       json::field("kind", &S::kind),
            json::field("requestID", &S::requestID), json::field("hostPin", &S::hostPin),
            json::field("offset", &S::offset),       json::field("total", &S::total),
            json::field("digest", &S::digest),       json::field("chunkBytes", &S::chunkBytes),
            json::field("data", &S::data),           json::field("error", &S::error)};
    }

    // The frame's JSON; WatchMessageFailure(payloadTooLarge) over watchFrameLimit.
    std::string encode() const;
    // Reads and checks one frame: WatchMessageFailure(invalid) over watchFrameLimit (before any
    // parsing) or for a field outside its limits; json::DecodeError, unchanged, for JSON that is
    // not a frame (an unknown kind included).
    static WatchMessageFrame decode(std::string_view bytes);
};

constexpr auto jsonEnumValues(WatchMessageFrame::Kind) {
    using K = WatchMessageFrame::Kind;
    return std::array{std::pair{K::upload, std::string_view("upload")},
                      std::pair{K::acknowledgement, std::string_view("acknowledgement")},
                      std::pair{K::download, std::string_view("download")},
                      std::pair{K::reply, std::string_view("reply")},
                      std::pair{K::failure, std::string_view("failure")}};
}

}  // namespace corvane::todos
