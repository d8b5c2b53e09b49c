// The steps of the Kitty graphics commands, shared by the files that carry them out: command
// channel and replies (kitty_graphics.cpp), transmission media and the image store
// (kitty_store.cpp), placements, parent chains and deletes (kitty_placements.cpp).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom::detail {

using KittyKeySet = std::unordered_set<KittyPlacementKey, KittyPlacementKeyHash>;

// ---- commands and replies
void processKittyGraphics(Terminal& terminal, const KittyGraphicsControl& control,
                          ByteView base64Payload);
// The last chunk of a chunked transfer, its payload already decoded (none when it did not).
void processDecodedKittyGraphics(Terminal& terminal, const KittyGraphicsControl& control,
                                 std::optional<Bytes> decoded);
void sendKittyOk(Terminal& terminal, const KittyGraphicsControl& control,
                 std::optional<std::uint32_t> imageId, std::optional<std::uint32_t> imageNumber,
                 std::optional<std::uint32_t> placementId);
void sendKittyError(Terminal& terminal, const KittyGraphicsControl& control,
                    std::string_view message);

// ---- transmission and store
void handleKittyTransmit(Terminal& terminal, const KittyGraphicsControl& control,
                         ByteView base64Payload, bool display);
// The direct medium whose payload arrived in chunks, decoded as they came.
void handleDecodedKittyTransmit(Terminal& terminal, const KittyGraphicsControl& control,
                                std::optional<Bytes> decoded, bool display);
std::optional<KittyGraphicsPayload> decodeKittyPayload(const KittyGraphicsControl& control,
                                                       ByteView base64Payload);
// Inflation and format decoding of a direct payload's bytes.
std::optional<KittyGraphicsPayload> decodeKittyPayloadBytes(const KittyGraphicsControl& control,
                                                            Bytes decoded);
std::optional<KittyGraphicsPayload> decodeKittyPayloadData(const KittyGraphicsControl& control,
                                                           Bytes rawData);
std::optional<Bytes> decompressZlib(ByteView data);
// Width and height from a PNG header, without decoding the pixels.
std::optional<std::pair<std::int64_t, std::int64_t>> kittyPngSize(ByteView data);
const KittyGraphicsImage* updateKittyImageAccess(Terminal& terminal, std::uint32_t imageId);
// Removes every stored image that no placement record and no line slice uses.
void cleanupUnusedKittyImages(Terminal& terminal);

// ---- placements
void handleKittyPut(Terminal& terminal, const KittyGraphicsControl& control);
bool displayKittyImage(Terminal& terminal, const KittyGraphicsPayload& payload,
                       const KittyGraphicsControl& control, std::optional<std::uint32_t> imageId,
                       std::optional<std::uint32_t> imageNumber);
void handleKittyDelete(Terminal& terminal, const KittyGraphicsControl& control);
void removeKittyPlacement(Terminal& terminal, std::uint32_t imageId, std::uint32_t placementId);

// The Kitty slice behind a line image, when it is one that belongs to a placement.
inline KittyPlacementImage* kittySlice(TerminalImage& image) {
    KittyPlacementImage* slice = image.asKittyPlacement();
    return slice != nullptr && slice->kittyIsKitty ? slice : nullptr;
}

}  // namespace corvane::termloom::detail
