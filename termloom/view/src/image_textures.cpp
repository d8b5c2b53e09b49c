/*
 * Uploads images as GL textures and caches them, inline strips by the address of their ViewImage
 * and Kitty images by id. A lookup returns the cached name when the entry still matches; otherwise
 * it converts, uploads and stores a new texture, or gives 0 on failure. GpuTexture owns its name,
 * so dropping a cache entry deletes the texture, which needs the GL context current. prune removes
 * entries whose source is gone, and keepShownKittyTextures, which counts a frame on each call,
 * limits the memory held by Kitty textures off screen.
 */
#include "corvane/termloom/view/image_textures.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::termloom::view {
namespace {

// Straight RGBA bytes, premultiplied in place.
void premultiply(Bytes& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        // Adding 127 rounds to nearest: 201 at alpha 128 is 25728, which becomes 25855 / 255 =
        // 101, where plain division gives 100.
        for (std::size_t c = 0; c < 3; ++c)
            rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
    }
}

std::unique_ptr<GpuTexture> textureOfStraightRgba(const GlFunctions& gl, Bytes rgba,
                                                  std::int64_t width, std::int64_t height) {
    // The byte count must match the sides, 2 by 3 needing 24, because create reads that many
    // without a check of its own.
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width * height * 4))
        return nullptr;
    premultiply(rgba);
    return GpuTexture::create(gl, static_cast<int>(width), static_cast<int>(height), rgba.data());
}

}  // namespace

std::unique_ptr<GpuTexture> GpuTexture::create(const GlFunctions& gl, int width, int height,
                                               const std::uint8_t* rgbaTopRowFirst) {
    // Old errors would make the check after the upload reject a good texture.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    gl.GenTextures(1, &name);
    if (name == 0) return nullptr;
    // Bottom row first: texture v grows with the drawable's upward y.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> flipped(rowBytes * height);
    // With height 3, source row 0 goes to row 2 and row 2 to row 0.
    for (int y = 0; y < height; ++y)
        std::memcpy(flipped.data() + (height - 1 - y) * rowBytes, rgbaTopRowFirst + y * rowBytes,
                    rowBytes);
    gl.BindTexture(GL_TEXTURE_2D, name);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  flipped.data());
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Level 0 is the only one uploaded, so the mipmap chain is declared to end there.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    if (gl.GetError() != GL_NO_ERROR) {
        gl.DeleteTextures(1, &name);
        return nullptr;
    }
    return std::unique_ptr<GpuTexture>(new GpuTexture(gl, name));
}

GpuTexture::~GpuTexture() {
    gl_.DeleteTextures(1, &name_);
}

GLuint ImageTextures::texture(const std::shared_ptr<const ViewImage>& image) {
    if (!image || image->image.isNull()) return 0;
    auto found = inline_.find(image.get());
    // An address can come back for a new strip once the old one is gone.
    if (found != inline_.end() && found->second.image.lock() == image)
        return found->second.texture->name();
    const QImage rgba = image->image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(rgba.width()) * rgba.height() * 4);
    // Row by row, because a QImage may pad its scan lines while create expects none.
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(rows.data() + static_cast<std::size_t>(y) * rgba.width() * 4,
                    rgba.constScanLine(y), static_cast<std::size_t>(rgba.width()) * 4);
    auto texture = GpuTexture::create(gl_, rgba.width(), rgba.height(), rows.data());
    if (!texture) return 0;
    const GLuint name = texture->name();
    // Replaces a stale entry at the same address and with it deletes that entry's texture.
    inline_[image.get()] = InlineEntry{image, std::move(texture)};
    return name;
}

// box limits the sides of the texture, and an empty box allows up to maxImageSide. An unknown id
// gives 0.
GLuint ImageTextures::kittyTexture(std::uint32_t imageId, const KittyGraphicsState& state,
                                   QSize box) {
    auto stored = state.imagesById.find(imageId);
    if (stored == state.imagesById.end()) return 0;
    const KittyImageSignature signature = kittySignature(stored->second);
    const std::int64_t maxSide = KittyGraphicsState::maxImageSide;
    const std::int64_t maxWidth = box.isEmpty() ? maxSide : box.width();
    const std::int64_t maxHeight = box.isEmpty() ? maxSide : box.height();
    auto cached = kitty_.find(imageId);
    if (cached != kitty_.end() && cached->second.signature == signature) {
        const KittyEntry& entry = cached->second;
        // Enough when the texture fits the box, or is the whole image already.
        const auto wanted =
            kittySidesWithin(entry.size.width(), entry.size.height(), maxWidth, maxHeight);
        // A larger box can ask for more than was kept; the texture is then made again from the
        // stored payload.
        if ((entry.textureSize.width() >= wanted.first &&
             entry.textureSize.height() >= wanted.second))
            return entry.texture->name();
    }
    std::unique_ptr<GpuTexture> texture;
    QSize size;
    QSize textureSize;
    std::optional<KittyRgbaPayload> shrunk;
    if (const auto* rgba = std::get_if<KittyRgbaPayload>(&stored->second.payload)) {
        size = QSize(static_cast<int>(rgba->width), static_cast<int>(rgba->height));
        shrunk = kittyRgbaWithin(*rgba, maxWidth, maxHeight);
    } else if (auto decoded = decodeKittyPngWithin(
                   std::get<KittyPngPayload>(stored->second.payload).bytes, maxWidth, maxHeight)) {
        // size keeps the sides of the whole image, textureSize those of the shrunk upload.
        if (auto whole = kittyPngSides(std::get<KittyPngPayload>(stored->second.payload).bytes))
            size = QSize(static_cast<int>(whole->first), static_cast<int>(whole->second));
        shrunk = std::move(decoded);
    }
    if (shrunk) {
        textureSize = QSize(static_cast<int>(shrunk->width), static_cast<int>(shrunk->height));
        texture =
            textureOfStraightRgba(gl_, std::move(shrunk->bytes), shrunk->width, shrunk->height);
    }
    // An older entry for this id stays cached when the new upload fails.
    if (!texture) return 0;
    const GLuint name = texture->name();
    // Frees any earlier texture of this id, so names returned for it before are no longer valid.
    // The entry starts as shown in the latest counted frame.
    kitty_[imageId] = KittyEntry{signature, std::move(texture), size, textureSize, frames_};
    return name;
}

// Gives the sides of the whole image, not of the possibly shrunk texture.
std::optional<QSize> ImageTextures::kittyTextureSize(std::uint32_t imageId) const {
    const auto found = kitty_.find(imageId);
    if (found == kitty_.end()) return std::nullopt;
    return found->second.size;
}

std::size_t ImageTextures::kittyTextureBytes() const {
    std::size_t bytes = 0;
    for (const auto& [id, entry] : kitty_)
        bytes += static_cast<std::size_t>(entry.textureSize.width()) *
                 static_cast<std::size_t>(entry.textureSize.height()) * 4;
    return bytes;
}

void ImageTextures::prune(const KittyGraphicsState* state) {
    std::erase_if(inline_, [](const auto& entry) { return entry.second.image.expired(); });
    if (state == nullptr) {
        kitty_.clear();
        return;
    }
    std::erase_if(kitty_,
                  [&](const auto& entry) { return !state->imagesById.contains(entry.first); });
}

void ImageTextures::keepShownKittyTextures(const std::set<GLuint>& shown) {
    ++frames_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> offScreen;  // last shown, image id
    for (auto& [id, entry] : kitty_) {
        // Textures on screen are kept whatever their size and do not count against
        // offScreenKittyBytes.
        if (shown.contains(entry.texture->name())) {
            entry.lastShownFrame = frames_;
        } else {
            offScreen.emplace_back(entry.lastShownFrame, id);
        }
    }
    // The most recently shown first; from the first that does not fit on, all go.
    std::sort(offScreen.begin(), offScreen.end(), std::greater<>());
    std::size_t kept = 0;
    bool full = false;
    // The loop runs over a separate list, so erasing from kitty_ does not disturb it.
    for (const auto& [lastShown, id] : offScreen) {
        const QSize size = kitty_.at(id).textureSize;
        const auto bytes =
            static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height()) * 4;
        // Once full it stays full: with a limit of 100, sizes 60, 50 and 10 keep the 60 alone,
        // although the 10 would fit.
        full = full || kept + bytes > offScreenKittyBytes;
        if (full) {
            kitty_.erase(id);
        } else {
            kept += bytes;
        }
    }
}

}  // namespace corvane::termloom::view
