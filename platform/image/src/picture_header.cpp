// The kind of a picture by its signature and its size by its own header, read without any
// decoder: the size decides whether a decoder may run at all.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/platform/image.hpp"

namespace corvane::image {
namespace {

// A cursor over the data that answers nothing past its end.
class HeaderBytes {
  public:
    explicit HeaderBytes(ByteView data) : data_(data) {}

    std::size_t size() const { return data_.size(); }
    bool has(std::size_t offset, std::size_t count) const {
        return offset <= data_.size() && count <= data_.size() - offset;
    }
    bool matches(std::size_t offset, std::string_view text) const {
        return has(offset, text.size()) &&
               std::memcmp(data_.data() + offset, text.data(), text.size()) == 0;
    }
    std::uint8_t byte(std::size_t offset) const { return data_[offset]; }
    std::uint32_t bigEndian16(std::size_t offset) const {
        return (std::uint32_t{data_[offset]} << 8) | data_[offset + 1];
    }
    std::uint32_t bigEndian32(std::size_t offset) const {
        return (bigEndian16(offset) << 16) | bigEndian16(offset + 2);
    }
    std::uint32_t littleEndian16(std::size_t offset) const {
        return std::uint32_t{data_[offset]} | (std::uint32_t{data_[offset + 1]} << 8);
    }
    std::uint32_t littleEndian24(std::size_t offset) const {
        return littleEndian16(offset) | (std::uint32_t{data_[offset + 2]} << 16);
    }
    std::uint32_t littleEndian32(std::size_t offset) const {
        return littleEndian16(offset) | (littleEndian16(offset + 2) << 16);
    }
    HeaderBytes slice(std::size_t offset, std::size_t count) const {
        return HeaderBytes(data_.subspan(offset, count));
    }

  private:
    ByteView data_;
};

std::optional<PictureHeader> sized(PictureKind kind, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return PictureHeader{kind, width, height};
}

// PNG: the first chunk is IHDR, 13 bytes, width and height first.
std::optional<PictureHeader> pngHeader(const HeaderBytes& bytes) {
    if (!bytes.has(8, 16) || bytes.bigEndian32(8) != 13 || !bytes.matches(12, "IHDR"))
        return std::nullopt;
    const std::uint32_t width = bytes.bigEndian32(16), height = bytes.bigEndian32(20);
    // PNG sizes are at most 2^31 - 1.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
    return sized(PictureKind::png, width, height);
}

// JPEG: the markers after SOI up to the first start of frame (SOF0 to SOF15 but DHT, JPG and
// DAC), which holds the height and then the width. Bytes between markers are skipped the way
// the decoder skips them: up to the next 0xFF that starts a marker.
std::optional<PictureHeader> jpegHeader(const HeaderBytes& bytes) {
    std::size_t at = 2;
    for (;;) {
        while (at < bytes.size() && bytes.byte(at) != 0xFF)
            ++at;
        while (at < bytes.size() && bytes.byte(at) == 0xFF)
            ++at;
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t marker = bytes.byte(at++);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        // The end of the picture or its scan data before any frame: no size.
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        if (!bytes.has(at, 2)) return std::nullopt;
        const std::uint32_t length = bytes.bigEndian16(at);
        if (length < 2) return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || !bytes.has(at, 7)) return std::nullopt;
            return sized(PictureKind::jpeg, bytes.bigEndian16(at + 5), bytes.bigEndian16(at + 3));
        }
        at += length;
    }
}

// GIF: the logical screen after the six-byte signature.
std::optional<PictureHeader> gifHeader(const HeaderBytes& bytes) {
    if (!bytes.has(6, 4)) return std::nullopt;
    return sized(PictureKind::gif, bytes.littleEndian16(6), bytes.littleEndian16(8));
}

// WebP: the first chunk of the RIFF form: a lossy frame ("VP8 "), a lossless one ("VP8L") or
// the extended header ("VP8X") with the canvas size.
std::optional<PictureHeader> webpHeader(const HeaderBytes& bytes) {
    constexpr std::size_t payload = 20;
    if (bytes.matches(12, "VP8 ")) {
        // A three-byte frame tag, the start code, then 14-bit width and height.
        if (!bytes.has(payload, 10) || bytes.byte(payload + 3) != 0x9D ||
            bytes.byte(payload + 4) != 0x01 || bytes.byte(payload + 5) != 0x2A)
            return std::nullopt;
        return sized(PictureKind::webp, bytes.littleEndian16(payload + 6) & 0x3FFF,
                     bytes.littleEndian16(payload + 8) & 0x3FFF);
    }
    if (bytes.matches(12, "VP8L")) {
        if (!bytes.has(payload, 5) || bytes.byte(payload) != 0x2F) return std::nullopt;
        const std::uint32_t bits = bytes.littleEndian32(payload + 1);
        return sized(PictureKind::webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (bytes.matches(12, "VP8X")) {
        if (!bytes.has(payload, 10)) return std::nullopt;
        return sized(PictureKind::webp, bytes.littleEndian24(payload + 4) + 1,
                     bytes.littleEndian24(payload + 7) + 1);
    }
    return std::nullopt;
}

// One box of an ISO base media file: its type and where its contents lie.
struct MediaBox {
    std::array<char, 4> type{};
    std::size_t contents = 0;
    std::size_t length = 0;
    bool is(std::string_view name) const {
        return name.size() == 4 && std::equal(type.begin(), type.end(), name.begin());
    }
};

// The boxes one after the other in `bytes` from `at`; nothing more once a box is cut.
template <typename Visit>
void eachBox(const HeaderBytes& bytes, std::size_t at, const Visit& visit) {
    while (bytes.has(at, 8)) {
        std::uint64_t size = bytes.bigEndian32(at);
        std::size_t header = 8;
        if (size == 1) {
            if (!bytes.has(at, 16)) return;
            size = (std::uint64_t{bytes.bigEndian32(at + 8)} << 32) | bytes.bigEndian32(at + 12);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) return;
        MediaBox box{{}, at + header, static_cast<std::size_t>(size) - header};
        for (std::size_t i = 0; i < 4; ++i)
            box.type[i] = static_cast<char>(bytes.byte(at + 4 + i));
        if (!visit(box)) return;
        at += static_cast<std::size_t>(size);
    }
}

// The item properties the "ipma" box associates with `item`, as 1-based indexes into "ipco".
std::vector<std::uint32_t> itemProperties(const HeaderBytes& ipma, std::uint32_t item) {
    std::vector<std::uint32_t> out;
    if (!ipma.has(0, 8)) return out;
    const std::uint8_t version = ipma.byte(0);
    const bool wideIndexes = (ipma.byte(3) & 1) != 0;
    const std::uint32_t entries = ipma.bigEndian32(4);
    std::size_t at = 8;
    for (std::uint32_t entry = 0; entry < entries; ++entry) {
        const std::size_t idBytes = version < 1 ? 2 : 4;
        if (!ipma.has(at, idBytes + 1)) return out;
        const std::uint32_t id = version < 1 ? ipma.bigEndian16(at) : ipma.bigEndian32(at);
        at += idBytes;
        const std::uint8_t count = ipma.byte(at++);
        const std::size_t indexBytes = wideIndexes ? 2 : 1;
        if (!ipma.has(at, std::size_t{count} * indexBytes)) return out;
        for (std::uint8_t i = 0; i < count; ++i, at += indexBytes) {
            const std::uint32_t index =
                wideIndexes ? ipma.bigEndian16(at) & 0x7FFF : ipma.byte(at) & 0x7Fu;
            if (id == item) out.push_back(index);
        }
    }
    return out;
}

// HEIF and AVIF: the image spatial extents ("ispe") that the primary item ("pitm") has among
// its properties ("iprp": "ipco" and "ipma"), all inside the top-level "meta" box.
std::optional<PictureHeader> heifHeader(const HeaderBytes& bytes) {
    std::optional<HeaderBytes> meta;
    eachBox(bytes, 0, [&](const MediaBox& box) {
        if (box.is("meta") && box.length >= 4) meta = bytes.slice(box.contents, box.length);
        return !meta;
    });
    if (!meta) return std::nullopt;
    std::optional<std::uint32_t> primary;
    std::optional<HeaderBytes> ipco, ipma;
    // "meta" is a full box: version and flags come before its children.
    eachBox(*meta, 4, [&](const MediaBox& box) {
        if (box.is("pitm")) {
            // Version 0 names the item in 16 bits, later versions in 32.
            const bool narrow = box.length >= 1 && meta->byte(box.contents) == 0;
            if (narrow && box.length >= 6) primary = meta->bigEndian16(box.contents + 4);
            if (!narrow && box.length >= 8) primary = meta->bigEndian32(box.contents + 4);
        } else if (box.is("iprp")) {
            const HeaderBytes iprp = meta->slice(box.contents, box.length);
            eachBox(iprp, 0, [&](const MediaBox& child) {
                if (child.is("ipco") && !ipco) ipco = iprp.slice(child.contents, child.length);
                if (child.is("ipma") && !ipma) ipma = iprp.slice(child.contents, child.length);
                return true;
            });
        }
        return true;
    });
    if (!primary || !ipco || !ipma) return std::nullopt;
    std::vector<MediaBox> properties;
    eachBox(*ipco, 0, [&](const MediaBox& box) {
        properties.push_back(box);
        return true;
    });
    for (const std::uint32_t index : itemProperties(*ipma, *primary)) {
        if (index == 0 || index > properties.size()) continue;
        const MediaBox& property = properties[index - 1];
        // A full box: version and flags, then the width and the height.
        if (property.is("ispe") && property.length >= 12)
            return sized(PictureKind::heif, ipco->bigEndian32(property.contents + 4),
                         ipco->bigEndian32(property.contents + 8));
    }
    return std::nullopt;
}

// The brands of HEIF and AVIF files whose pictures the HEIF loader reads.
bool isHeifBrand(const HeaderBytes& bytes) {
    constexpr std::array<std::string_view, 10> brands{"heic", "heix", "heim", "heis", "hevc",
                                                      "hevx", "mif1", "msf1", "avif", "avis"};
    return std::any_of(brands.begin(), brands.end(),
                       [&](std::string_view brand) { return bytes.matches(8, brand); });
}

}  // namespace

std::optional<PictureHeader> readHeader(ByteView data) {
    const HeaderBytes bytes(data);
    if (bytes.matches(0, "\x89PNG\r\n\x1A\n")) return pngHeader(bytes);
    if (bytes.matches(0, "\xFF\xD8\xFF")) return jpegHeader(bytes);
    if (bytes.matches(0, "GIF87a") || bytes.matches(0, "GIF89a")) return gifHeader(bytes);
    if (bytes.matches(0, "RIFF") && bytes.matches(8, "WEBP")) return webpHeader(bytes);
    if (bytes.matches(4, "ftyp") && isHeifBrand(bytes)) return heifHeader(bytes);
    return std::nullopt;
}

}  // namespace corvane::image
