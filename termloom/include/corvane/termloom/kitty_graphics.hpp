// The Kitty graphics protocol on the terminal's byte stream: a program sends APC strings that
// start with "G", made of comma-separated control keys and an optional ";" with base64 payload.
// This header holds the state a terminal keeps for it (stored images, image numbers, the
// placements of both screens, the chunked transfer being assembled) and the records the view
// and the renderer read. The commands run inside Terminal::handleKittyGraphics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The PNG's width and height as its header gives them; none when it has none.
std::optional<std::pair<std::int64_t, std::int64_t>> kittyPngSides(ByteView data);
// The sides of a `width` × `height` image fitted, with its proportions, within `maxWidth` ×
// `maxHeight` (each at least 1): its own when it fits, never larger.
std::pair<std::int64_t, std::int64_t> kittySidesWithin(std::int64_t width, std::int64_t height,
                                                       std::int64_t maxWidth,
                                                       std::int64_t maxHeight);
// The image shrunk to kittySidesWithin, each pixel the average of those it covers.
KittyRgbaPayload kittyRgbaWithin(const KittyRgbaPayload& image, std::int64_t maxWidth,
                                 std::int64_t maxHeight);
// The most an interlaced PNG may take decoded whole (such a PNG cannot be shrunk row by row).
inline constexpr std::int64_t kittyWholeDecodeBytes = std::int64_t{128} << 20;
// The PNG as 8-bit straight RGBA shrunk to kittySidesWithin as it is read: only the result and a
// row are held, whatever the PNG's size. An interlaced PNG is decoded whole first, and only when
// that takes at most kittyWholeDecodeBytes. None when it does not decode.
std::optional<KittyRgbaPayload> decodeKittyPngWithin(ByteView data, std::int64_t maxWidth,
                                                     std::int64_t maxHeight);

struct KittyGraphicsImage {
    KittyGraphicsPayload payload;
    std::int64_t byteSize = 0;
    std::uint64_t lastAccessTick = 0;
    // Raised for every image stored, so that a retransmission under one id is told apart.
    std::uint64_t storeSerial = 0;
};

// Which stored images something uses, and the order in which the store lets images go: the
// least recently used of those nothing uses, then the least recently used of those in use (of
// them, those drawn on the screen last). A
// placement record and each line slice of a placement hold a use of their image for as long as
// they exist, so images move between the two orders as placements come and go and no store has
// to look over the screens. The slices share it with the store and may outlive the terminal (a
// view can hold a row a little longer).
class KittyImageUses {
  public:
    void addUse(std::uint32_t imageId);
    void dropUse(std::uint32_t imageId);
    bool inUse(std::uint32_t imageId) const { return uses_.contains(imageId); }

    // The store's side: an image stored, or used, at `tick` (its earlier tick goes), or gone.
    void stored(std::uint32_t imageId, std::uint64_t tick);
    void removed(std::uint32_t imageId);
    void removeAllStored();
    // The stored image to evict next; none when nothing is stored.
    std::optional<std::uint32_t> nextEviction() const;
    // The least recently used image nothing uses but `spared`.
    std::optional<std::uint32_t> nextUnusedEviction(std::uint32_t spared) const;
    // The least recently used image in use but `spared`, those in `shown` (drawn on the screen)
    // after every other.
    std::optional<std::uint32_t> nextUsedEviction(
        std::uint32_t spared, const std::unordered_set<std::uint32_t>& shown) const;
    // The stored images nothing uses, least recently used first.
    std::vector<std::uint32_t> unused() const;
    // Every stored image in the order of eviction.
    std::vector<std::uint32_t> evictionOrder() const;

  private:
    using Order = std::set<std::pair<std::uint64_t, std::uint32_t>>;  // (tick, id)
    std::unordered_map<std::uint32_t, std::uint32_t> uses_;           // only ids in use
    std::unordered_map<std::uint32_t, std::uint64_t> ticks_;          // every stored id
    Order unused_;
    Order used_;
};

// One use of a stored image; held by a placement's line slice for as long as the slice lives.
class KittyImageUse {
  public:
    KittyImageUse() = default;
    KittyImageUse(std::shared_ptr<KittyImageUses> uses, std::uint32_t imageId);
    KittyImageUse(KittyImageUse&& other) noexcept;
    KittyImageUse& operator=(KittyImageUse&& other) noexcept;
    KittyImageUse(const KittyImageUse&) = delete;
    KittyImageUse& operator=(const KittyImageUse&) = delete;
    ~KittyImageUse();

  private:
    void release();
    std::shared_ptr<KittyImageUses> uses_;
    std::uint32_t imageId_ = 0;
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

    // The use of the stored image kittyImageId, while the slice lives.
    KittyImageUse kittyImageUse;

    std::optional<KittyPlacementKey> kittyKey() const {
        if (!kittyImageId || !kittyPlacementId) return std::nullopt;
        return KittyPlacementKey{*kittyImageId, *kittyPlacementId};
    }
};

// The placement records of both screens by key. Each record holds a use of the image its key
// names while it is recorded.
class KittyPlacementRecords {
    using Map = std::unordered_map<KittyPlacementKey, KittyPlacementRecord, KittyPlacementKeyHash>;

  public:
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    explicit KittyPlacementRecords(std::shared_ptr<KittyImageUses> uses) : uses_(std::move(uses)) {}
    KittyPlacementRecords(const KittyPlacementRecords&) = delete;
    KittyPlacementRecords& operator=(const KittyPlacementRecords&) = delete;

    // The record of `key`, made empty when there is none.
    KittyPlacementRecord& operator[](const KittyPlacementKey& key);
    iterator erase(const_iterator at);
    std::size_t erase(const KittyPlacementKey& key);
    void clear();

    iterator find(const KittyPlacementKey& key) { return records_.find(key); }
    const_iterator find(const KittyPlacementKey& key) const { return records_.find(key); }
    bool contains(const KittyPlacementKey& key) const { return records_.contains(key); }
    const KittyPlacementRecord& at(const KittyPlacementKey& key) const { return records_.at(key); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    iterator begin() { return records_.begin(); }
    iterator end() { return records_.end(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }

  private:
    std::shared_ptr<KittyImageUses> uses_;
    Map records_;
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
    // The uses of the images and the order of eviction, kept as images are stored, used and
    // removed and as placements come and go.
    std::shared_ptr<KittyImageUses> uses = std::make_shared<KittyImageUses>();
    // The numbers of imageNumbers that name each image, so that removing one finds them.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> numbersByImage;
    std::uint32_t nextImageId = 1;
    std::uint32_t nextPlacementId = 1;
    std::optional<KittyGraphicsPending> pending;
    KittyPlacementRecords placementsByKey{uses};
    std::int64_t totalImageBytes = 0;
    std::uint64_t nextImageAccessTick = 1;
    std::uint64_t nextStoreSerial = 1;
};

}  // namespace corvane::termloom
