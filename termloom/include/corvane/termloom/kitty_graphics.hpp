// The Kitty graphics protocol on the terminal's byte stream: a program sends APC strings that
// start with "G", made of comma-separated control keys and an optional ";" with base64 payload.
// This header holds the state a terminal keeps for it (stored images, image numbers, the
// placements of both screens, the chunked transfer being assembled) and the records the view
// and the renderer read. The commands run inside Terminal::handleKittyGraphics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/osc_commands.hpp"

namespace corvane::termloom {

// The control keys of one command, each key's value parsed (or its default when absent).
struct KittyGraphicsControl {
    char action = 't';                     // a: t, T, p, q, d, D
    std::int64_t suppressResponses = 0;    // q
    std::int64_t format = 32;              // f: 24 RGB, 32 RGBA, 100 PNG
    char transmission = 'd';               // t: d direct, f file, t temporary file, s shared memory
    std::int64_t width = 0;                // s
    std::int64_t height = 0;               // v
    std::int64_t cropX = 0;                // x
    std::int64_t cropY = 0;                // y
    std::int64_t cropWidth = 0;            // w
    std::int64_t cropHeight = 0;           // h
    std::int64_t dataSize = 0;             // S
    std::int64_t dataOffset = 0;           // O
    std::optional<std::uint32_t> imageId;  // i
    std::optional<std::uint32_t> imageNumber;        // I
    std::optional<std::uint32_t> placementId;        // p
    std::optional<std::uint32_t> parentImageId;      // P
    std::optional<std::uint32_t> parentPlacementId;  // Q
    std::int64_t offsetH = 0;                        // H
    std::int64_t offsetV = 0;                        // V
    std::int64_t pixelOffsetX = 0;                   // X
    std::int64_t pixelOffsetY = 0;                   // Y
    std::int64_t unicodePlaceholder = 0;             // U
    std::int64_t zIndex = 0;                         // z
    std::int64_t more = 0;                           // m, kept only for the direct medium
    std::optional<char> compression;                 // o
    std::int64_t columns = 0;                        // c
    std::int64_t rows = 0;                           // r
    std::int64_t cursorPolicy = 0;                   // C
    std::optional<char> deleteMode;                  // d
};

// Splits an APC body (after the "G") into its control keys and its payload text.
std::pair<KittyGraphicsControl, ByteView> parseKittyGraphicsControl(ByteView body);

// Decodes padded standard base64 that comes in pieces, skipping every character outside the
// alphabet. A chunked transfer is the concatenation of each chunk's text, and programs pad every
// chunk on its own, so padding ends a group, not the text: decoding goes on with the next group,
// and a group left unfinished by one piece is finished by the next.
class KittyBase64Decoder {
  public:
    // Appends the bytes of `text` to `out`; false when the text does not decode or `out` would
    // grow past `maxBytes`.
    bool feed(ByteView text, Bytes& out, std::size_t maxBytes);
    // Whether the text so far ends with a whole group.
    bool complete() const { return filled_ == 0; }

  private:
    std::uint32_t quad_ = 0;
    int filled_ = 0;
    int padding_ = 0;
};

// Decodes the whole of `text`; none when it does not decode, ends inside a group or the result
// would exceed `maxBytes`.
std::optional<Bytes> decodeKittyBase64(ByteView text, std::size_t maxBytes);

// A chunked transfer being assembled: the first chunk's keys and the payload decoded as each
// chunk arrives, so that the text is never held whole beside the bytes it stands for.
struct KittyGraphicsPending {
    KittyGraphicsControl control;
    Bytes data;
    KittyBase64Decoder decoder;
    std::size_t textBytes = 0;  // payload text received so far
    // The text grew past its bound: the rest of the transfer is swallowed and its last chunk
    // fails.
    bool overflowed = false;
    // The text did not decode: the bytes are dropped, and a command that needs them fails.
    bool undecodable = false;
};

struct KittyRgbaPayload {
    Bytes bytes;  // 4 bytes per pixel, straight alpha, rows from the top
    std::int64_t width = 0;
    std::int64_t height = 0;
};
struct KittyPngPayload {
    Bytes bytes;  // the file, still encoded
};
using KittyGraphicsPayload = std::variant<KittyPngPayload, KittyRgbaPayload>;

// The whole PNG as 8-bit straight RGBA, sides 1 to 10,000; none when it does not decode.
std::optional<KittyRgbaPayload> decodeKittyPng(ByteView data);

struct KittyGraphicsImage {
    KittyGraphicsPayload payload;
    std::int64_t byteSize = 0;
    std::uint64_t lastAccessTick = 0;
    // Raised for every image stored, so that a retransmission under one id is told apart.
    std::uint64_t storeSerial = 0;
};

struct KittyPlacementKey {
    std::uint32_t imageId = 0;
    std::uint32_t placementId = 0;
    bool operator==(const KittyPlacementKey&) const = default;
};
struct KittyPlacementKeyHash {
    std::size_t operator()(const KittyPlacementKey& key) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{key.imageId} << 32) | key.placementId);
    }
};

struct KittyPlacementRecord {
    std::uint32_t imageId = 0;
    std::uint32_t placementId = 0;
    std::optional<std::uint32_t> parentImageId{};
    std::optional<std::uint32_t> parentPlacementId{};
    std::int64_t parentOffsetH = 0;
    std::int64_t parentOffsetV = 0;
    std::int64_t pixelOffsetX = 0;
    std::int64_t pixelOffsetY = 0;
    std::int64_t col = 0;
    std::int64_t row = 0;  // absolute line of its buffer
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t zIndex = 0;
    bool isVirtual = false;
    bool isAlternateBuffer = false;

    bool hasParent() const { return parentImageId && parentPlacementId; }
};

// The placement request the view reads while it creates an image for a Kitty placement.
struct KittyPlacementContext {
    std::optional<std::uint32_t> imageId;
    std::optional<std::uint32_t> imageNumber;
    std::optional<std::uint32_t> placementId;
    std::optional<std::uint32_t> parentImageId;
    std::optional<std::uint32_t> parentPlacementId;
    std::int64_t parentOffsetH = 0;
    std::int64_t parentOffsetV = 0;
    std::int64_t zIndex = 0;
    ImageSizeRequest widthRequest;
    ImageSizeRequest heightRequest;
    bool preserveAspectRatio = true;
    std::int64_t cursorPolicy = 0;
    bool isRelative = false;
    std::int64_t pixelOffsetX = 0;
    std::int64_t pixelOffsetY = 0;
};

// A line image that belongs to a Kitty placement: one slice of it, one text row high. The
// kitty fields describe the whole placement; `col` is where this slice is drawn.
class KittyPlacementImage : public TerminalImage {
  public:
    KittyPlacementImage* asKittyPlacement() override { return this; }

    bool kittyIsKitty = false;
    std::optional<std::uint32_t> kittyImageId;
    std::optional<std::uint32_t> kittyImageNumber;
    std::optional<std::uint32_t> kittyPlacementId;
    std::int64_t kittyZIndex = 0;
    std::int64_t kittyCol = 0;
    std::int64_t kittyRow = 0;
    std::int64_t kittyCols = 0;
    std::int64_t kittyRows = 0;
    std::int64_t kittyPixelOffsetX = 0;
    std::int64_t kittyPixelOffsetY = 0;

    std::optional<KittyPlacementKey> kittyKey() const {
        if (!kittyImageId || !kittyPlacementId) return std::nullopt;
        return KittyPlacementKey{*kittyImageId, *kittyPlacementId};
    }
};

// The per-terminal state of the protocol.
struct KittyGraphicsState {
    // Limits of this implementation beside the byte budget, so that records cannot pile up.
    static constexpr std::size_t maxImages = 65'536;
    static constexpr std::size_t maxPlacements = 65'536;
    // Largest decoded, inflated, read or mapped image data.
    static constexpr std::int64_t maxDataBytes = 419'430'400;
    // Largest payload text of a chunked transfer: the base64 form of maxDataBytes.
    static constexpr std::size_t maxPayloadText = 559'240'536;
    static constexpr std::int64_t maxBudgetBytes = 4'294'967'296;
    static constexpr std::int64_t maxImageSide = 10'000;

    std::unordered_map<std::uint32_t, KittyGraphicsImage> imagesById;
    std::unordered_map<std::uint32_t, std::uint32_t> imageNumbers;
    // The order of eviction, kept by the store as images are stored, used and removed: each
    // stored image's (lastAccessTick, id), least recently used first.
    std::set<std::pair<std::uint64_t, std::uint32_t>> imagesByAge;
    // The numbers of imageNumbers that name each image, so that removing one finds them.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> numbersByImage;
    std::uint32_t nextImageId = 1;
    std::uint32_t nextPlacementId = 1;
    std::optional<KittyGraphicsPending> pending;
    std::unordered_map<KittyPlacementKey, KittyPlacementRecord, KittyPlacementKeyHash>
        placementsByKey;
    std::int64_t totalImageBytes = 0;
    std::uint64_t nextImageAccessTick = 1;
    std::uint64_t nextStoreSerial = 1;
};

}  // namespace corvane::termloom
