// Textures of the images rows carry: the view's inline image strips, kept while their strip
// object lives, and Kitty images by id (those placeholder cells show), kept while a frame shows
// them and, a few more, a while after; an image deleted or changed loses its texture.
// Every texture holds premultiplied RGBA with its bottom row first, like the drawable's y.
#pragma once

#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/view/gl_functions.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/images.hpp"

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace corvane::termloom::view {

// A GL texture, deleted with this object.
class GpuTexture {
  public:
    // Uploads premultiplied RGBA rows given top row first; nothing when GL refuses the texture.
    static std::unique_ptr<GpuTexture> create(const GlFunctions& gl, int width, int height,
                                              const std::uint8_t* rgbaTopRowFirst);
    ~GpuTexture();
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;
    GLuint name() const { return name_; }

  private:
    GpuTexture(const GlFunctions& gl, GLuint name) : gl_(gl), name_(name) {}
    const GlFunctions& gl_;
    GLuint name_;
};

class ImageTextures {
  public:
    explicit ImageTextures(const GlFunctions& gl) : gl_(gl) {}

    // The texture of an inline strip, made on first use; 0 when it cannot be made (tried again
    // next time).
    GLuint texture(const std::shared_ptr<const ViewImage>& image);
    // The texture of the Kitty image stored under `imageId`, made again when its signature
    // changed; 0 when there is no such image or no texture. The texture holds the image shrunk
    // to fit within `box` (device pixels; empty: the whole image), the size it is drawn at, and
    // is made again only for a larger box.
    GLuint kittyTexture(std::uint32_t imageId, const KittyGraphicsState& state, QSize box = {});
    // The pixel size of the Kitty image whose texture kittyTexture() last made for `imageId`.
    std::optional<QSize> kittyTextureSize(std::uint32_t imageId) const;
    // Once a frame: forgets the strips that are gone and the Kitty ids `state` no longer
    // stores (all of them without a state).
    void prune(const KittyGraphicsState* state);
    // Once a frame, its rows built: keeps the Kitty textures in `shown` (those the frame draws)
    // and, of the others, the most recently shown while together they hold at most
    // offScreenKittyBytes; deletes the rest.
    void keepShownKittyTextures(const std::set<GLuint>& shown);
    static constexpr std::size_t offScreenKittyBytes = 64 << 20;

    std::size_t inlineCount() const { return inline_.size(); }
    std::size_t kittyCount() const { return kitty_.size(); }
    // What the Kitty textures hold, 4 bytes a pixel.
    std::size_t kittyTextureBytes() const;

  private:
    struct InlineEntry {
        std::weak_ptr<const ViewImage> image;
        std::unique_ptr<GpuTexture> texture;
    };
    struct KittyEntry {
        KittyImageSignature signature;
        std::unique_ptr<GpuTexture> texture;
        QSize size;         // the image's
        QSize textureSize;  // the texture's, no larger
        std::uint64_t lastShownFrame = 0;
    };
    const GlFunctions& gl_;
    std::uint64_t frames_ = 0;  // keepShownKittyTextures calls so far
    std::map<const ViewImage*, InlineEntry> inline_;
    std::map<std::uint32_t, KittyEntry> kitty_;
};

}  // namespace corvane::termloom::view
