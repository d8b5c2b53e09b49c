// The kind of a picture by its signature and its size by its own header, read without any
// decoder: the size decides whether a decoder may run at all.
#include <algorithm>
#include <array>
#include <cstdint>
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
    // A big-endian number of `count` bytes, at most eight.
    std::uint64_t bigEndian(std::size_t offset, std::size_t count) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = (value << 8) | data_[offset + i];
        return value;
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
// DAC), which holds the height, the width and each component's sampling factors, and on to the
// first start of scan. Bytes between markers are skipped the way the decoder skips them: up to
// the next 0xFF that starts a marker.
//
// libjpeg reads a picture of one scan a row of blocks at a time, at any size it is asked for;
// one of several scans (progressive, or its components in scans of their own) needs every
// coefficient of every component before the first row comes out: 64 of two bytes an 8 × 8
// block, each component's blocks rounded up to whole units of its sampling.
struct JpegComponent {
    std::uint32_t across = 1;  // horizontal sampling factor, 1 to 4
    std::uint32_t down = 1;    // vertical sampling factor, 1 to 4
};

std::uint64_t coefficientBytes(const PictureHeader& frame,
                               const std::vector<JpegComponent>& components) {
    std::uint32_t widest = 1, tallest = 1;
    for (const JpegComponent& component : components) {
        widest = std::max(widest, component.across);
        tallest = std::max(tallest, component.down);
    }
    // A component's blocks along a side of `samples`, in whole units of `factor` blocks.
    const auto blocks = [](std::uint64_t samples, std::uint32_t factor, std::uint32_t largest) {
        const std::uint64_t count = (samples * factor + largest * 8 - 1) / (largest * 8);
        return (count + factor - 1) / factor * factor;
    };
    std::uint64_t total = 0;
    for (const JpegComponent& component : components)
        total += blocks(frame.width, component.across, widest) *
                 blocks(frame.height, component.down, tallest) * 128;
    return total;
}

std::optional<PictureHeader> jpegHeader(const HeaderBytes& bytes) {
    std::optional<PictureHeader> frame;
    std::vector<JpegComponent> components;
    bool progressive = false;
    // The frame as far as it is known, its coefficients counted where they are all held. Cut
    // before its first scan, a progressive picture is counted as one that goes on.
    const auto known = [&](bool severalScans) {
        if (frame && (progressive || severalScans))
            frame->decoderBytes = coefficientBytes(*frame, components);
        return frame;
    };
    std::size_t at = 2;
    for (;;) {
        while (at < bytes.size() && bytes.byte(at) != 0xFF)
            ++at;
        while (at < bytes.size() && bytes.byte(at) == 0xFF)
            ++at;
        if (at >= bytes.size()) return known(false);
        const std::uint8_t marker = bytes.byte(at++);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        // The end of the picture or its scan data before any frame: no size.
        if (!frame && (marker == 0xD9 || marker == 0xDA)) return std::nullopt;
        if (marker == 0xD9) return known(false);
        if (!bytes.has(at, 2)) return known(false);
        const std::uint32_t length = bytes.bigEndian16(at);
        if (length < 2) return known(false);
        // The first scan: one of fewer components than the frame's is followed by others.
        if (marker == 0xDA)
            return known(!bytes.has(at, 3) || bytes.byte(at + 2) < components.size());
        const bool startsFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startsFrame && !frame) {
            if (length < 8 || !bytes.has(at, 8)) return std::nullopt;
            const std::size_t count = bytes.byte(at + 7);
            if (count == 0 || length < 8 + 3 * count || !bytes.has(at, 8 + 3 * count))
                return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t factors = bytes.byte(at + 8 + 3 * i + 1);
                const JpegComponent component{factors >> 4u, factors & 0x0Fu};
                if (component.across < 1 || component.across > 4 || component.down < 1 ||
                    component.down > 4)
                    return std::nullopt;
                components.push_back(component);
            }
            progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            frame = sized(PictureKind::jpeg, bytes.bigEndian16(at + 5), bytes.bigEndian16(at + 3));
            if (!frame) return std::nullopt;
        }
        at += length;
    }
}

// GIF: the logical screen after the six-byte signature. The loader composes the first frame on
// the whole screen, four bytes a pixel, from that frame's indexes, a byte a pixel of the frame
// wherever it lies (what falls beyond the screen is cut off only then); later frames wait until
// they are shown.
std::optional<PictureHeader> gifHeader(const HeaderBytes& bytes) {
    if (!bytes.has(6, 4)) return std::nullopt;
    std::optional<PictureHeader> header =
        sized(PictureKind::gif, bytes.littleEndian16(6), bytes.littleEndian16(8));
    if (!header) return std::nullopt;
    header->decoderBytes = std::uint64_t{header->width} * header->height * 4;
    if (!bytes.has(10, 3)) return header;
    const std::uint8_t flags = bytes.byte(10);
    std::size_t at = 13 + ((flags & 0x80) != 0 ? std::size_t{3} << ((flags & 0x07) + 1) : 0);
    // Extensions (0x21, a label, then sub-blocks up to an empty one) until the first frame.
    while (bytes.has(at, 2) && bytes.byte(at) == 0x21) {
        at += 2;
        while (bytes.has(at, 1) && bytes.byte(at) != 0)
            at += 1 + std::size_t{bytes.byte(at)};
        at += 1;
    }
    if (bytes.has(at, 10) && bytes.byte(at) == 0x2C)
        header->decoderBytes +=
            std::uint64_t{bytes.littleEndian16(at + 5)} * bytes.littleEndian16(at + 7);
    return header;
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

// The WebP and HEIF loaders read a picture whole, whatever size is asked for: WebP's into RGBA,
// four bytes a pixel; HEIF's into its decoded planes, their RGB and the loader's copy of that,
// about eight bytes a pixel (libheif 1.15 with libde265 and dav1d).
constexpr std::uint64_t webpBytesPerPixel = 4;
constexpr std::uint64_t heifBytesPerPixel = 8;

std::optional<PictureHeader> decodedWhole(std::optional<PictureHeader> header,
                                          std::uint64_t bytesPerPixel) {
    if (header)
        header->decoderBytes = std::uint64_t{header->width} * header->height * bytesPerPixel;
    return header;
}

// The type of `item` in the "iinf" box: the "infe" entries of version 2 and later name it.
std::optional<std::array<char, 4>> itemType(const HeaderBytes& iinf, std::uint32_t item) {
    if (!iinf.has(0, 4)) return std::nullopt;
    // A full box; its entry count is 16 bits in version 0 and 32 after.
    std::optional<std::array<char, 4>> type;
    eachBox(iinf, iinf.byte(0) == 0 ? 6 : 8, [&](const MediaBox& box) {
        if (!box.is("infe") || box.length < 4) return true;
        const std::uint8_t version = iinf.byte(box.contents);
        if (version < 2) return true;
        const std::size_t idBytes = version == 2 ? 2 : 4;
        const std::size_t typeAt = box.contents + 4 + idBytes + 2;
        if (box.length < typeAt + 4 - box.contents) return true;
        if (iinf.bigEndian(box.contents + 4, idBytes) != item) return true;
        type.emplace();
        for (std::size_t i = 0; i < 4; ++i)
            (*type)[i] = static_cast<char>(iinf.byte(typeAt + i));
        return false;
    });
    return type;
}

// Where the data of `item` lies by the "iloc" box: its first extent, in the file (construction
// method 0) or in the "idat" box (method 1). None for an item stored otherwise or not listed.
struct ItemExtent {
    bool inItemData = false;  // offset counts from the start of the "idat" box's contents
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
std::optional<ItemExtent> itemExtent(const HeaderBytes& iloc, std::uint32_t item) {
    if (!iloc.has(0, 6)) return std::nullopt;
    const std::uint8_t version = iloc.byte(0);
    if (version > 2) return std::nullopt;
    const std::size_t offsetBytes = iloc.byte(4) >> 4u, lengthBytes = iloc.byte(4) & 0x0Fu;
    const std::size_t baseBytes = iloc.byte(5) >> 4u;
    const std::size_t indexBytes = version == 0 ? 0 : iloc.byte(5) & 0x0Fu;
    for (const std::size_t bytes : {offsetBytes, lengthBytes, baseBytes, indexBytes})
        if (bytes != 0 && bytes != 4 && bytes != 8) return std::nullopt;
    const std::size_t idBytes = version < 2 ? 2 : 4;
    std::size_t at = 6;
    if (!iloc.has(at, idBytes)) return std::nullopt;
    const std::uint64_t items = iloc.bigEndian(at, idBytes);
    at += idBytes;
    for (std::uint64_t i = 0; i < items; ++i) {
        const std::size_t methodBytes = version == 0 ? 0 : 2;
        if (!iloc.has(at, idBytes + methodBytes + 2 + baseBytes + 2)) return std::nullopt;
        const std::uint64_t id = iloc.bigEndian(at, idBytes);
        at += idBytes;
        const std::uint64_t method = methodBytes == 0 ? 0 : iloc.bigEndian16(at) & 0x0Fu;
        at += methodBytes;
        const std::uint32_t dataReference = iloc.bigEndian16(at);
        at += 2;
        const std::uint64_t base = iloc.bigEndian(at, baseBytes);
        at += baseBytes;
        const std::uint32_t extents = iloc.bigEndian16(at);
        at += 2;
        const std::size_t extentBytes = indexBytes + offsetBytes + lengthBytes;
        if (!iloc.has(at, std::size_t{extents} * extentBytes)) return std::nullopt;
        if (id == item) {
            if (extents == 0 || dataReference != 0 || method > 1) return std::nullopt;
            const std::uint64_t offset = iloc.bigEndian(at + indexBytes, offsetBytes);
            if (offset > UINT64_MAX - base) return std::nullopt;
            return ItemExtent{method == 1, base + offset,
                              iloc.bigEndian(at + indexBytes + offsetBytes, lengthBytes)};
        }
        at += std::size_t{extents} * extentBytes;
    }
    return std::nullopt;
}

// HEIF and AVIF: the image spatial extents ("ispe") that the primary item ("pitm") has among
// its properties ("iprp": "ipco" and "ipma"), all inside the top-level "meta" box. A primary
// item derived from others, a grid of tiles ("grid") or an overlay ("iovl"), is decoded onto
// the canvas its own data declares, whatever its extents say: that canvas counts too, and a
// primary item whose data or type cannot be read here is not read at all.
std::optional<PictureHeader> heifHeader(const HeaderBytes& bytes) {
    std::optional<HeaderBytes> meta;
    eachBox(bytes, 0, [&](const MediaBox& box) {
        if (box.is("meta") && box.length >= 4) meta = bytes.slice(box.contents, box.length);
        return !meta;
    });
    if (!meta) return std::nullopt;
    std::optional<std::uint32_t> primary;
    std::optional<HeaderBytes> ipco, ipma, iinf, iloc, idat;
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
        } else if (box.is("iinf") && !iinf) {
            iinf = meta->slice(box.contents, box.length);
        } else if (box.is("iloc") && !iloc) {
            iloc = meta->slice(box.contents, box.length);
        } else if (box.is("idat") && !idat) {
            idat = meta->slice(box.contents, box.length);
        }
        return true;
    });
    if (!primary || !ipco || !ipma || !iinf) return std::nullopt;
    std::vector<MediaBox> properties;
    eachBox(*ipco, 0, [&](const MediaBox& box) {
        properties.push_back(box);
        return true;
    });
    std::optional<PictureHeader> header;
    for (const std::uint32_t index : itemProperties(*ipma, *primary)) {
        if (index == 0 || index > properties.size()) continue;
        const MediaBox& property = properties[index - 1];
        // A full box: version and flags, then the width and the height.
        if (property.is("ispe") && property.length >= 12) {
            header = sized(PictureKind::heif, ipco->bigEndian32(property.contents + 4),
                           ipco->bigEndian32(property.contents + 8));
            break;
        }
    }
    header = decodedWhole(header, heifBytesPerPixel);
    if (!header) return std::nullopt;
    const std::optional<std::array<char, 4>> type = itemType(*iinf, *primary);
    if (!type) return std::nullopt;
    const std::string_view typeName(type->data(), type->size());
    if (typeName == "hvc1" || typeName == "av01") return header;
    // A grid: version, flags, rows and columns less one, then the canvas's width and height,
    // 32 bits each with flag 1 and 16 otherwise. An overlay: version, flags, four 16-bit fill
    // values, then the same.
    const std::size_t canvasAt = typeName == "grid" ? 4 : typeName == "iovl" ? 10 : 0;
    if (canvasAt == 0 || !iloc) return std::nullopt;
    const std::optional<ItemExtent> extent = itemExtent(*iloc, *primary);
    if (!extent || (extent->inItemData && !idat)) return std::nullopt;
    const HeaderBytes& holder = extent->inItemData ? *idat : bytes;
    if (extent->offset > holder.size() || extent->length > holder.size() - extent->offset)
        return std::nullopt;
    const HeaderBytes data = holder.slice(static_cast<std::size_t>(extent->offset),
                                          static_cast<std::size_t>(extent->length));
    if (!data.has(0, 2) || data.byte(0) != 0) return std::nullopt;
    const std::size_t sideBytes = (data.byte(1) & 1) != 0 ? 4 : 2;
    if (!data.has(canvasAt, 2 * sideBytes)) return std::nullopt;
    const std::uint64_t canvas =
        data.bigEndian(canvasAt, sideBytes) * data.bigEndian(canvasAt + sideBytes, sideBytes);
    const std::uint64_t canvasBytes =
        canvas > UINT64_MAX / heifBytesPerPixel ? UINT64_MAX : canvas * heifBytesPerPixel;
    header->decoderBytes = std::max(header->decoderBytes, canvasBytes);
    return header;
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
    if (bytes.matches(0, "RIFF") && bytes.matches(8, "WEBP"))
        return decodedWhole(webpHeader(bytes), webpBytesPerPixel);
    if (bytes.matches(4, "ftyp") && isHeifBrand(bytes)) return heifHeader(bytes);
    return std::nullopt;
}

}  // namespace corvane::image
