// Cutting the measuring faces to a diagram's characters with HarfBuzz's subsetter.
#include "corvane/diagram/measuring_faces.hpp"

#include <hb-subset.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::diagram {

namespace {

// What a cut holds: printable ASCII and Latin-1, whatever the diagram shows. D2 measures a
// character past Latin-1 in a cut face as if the face lacked it, so a diagram that shows one gets
// the whole faces.
constexpr std::array<std::pair<char32_t, char32_t>, 2> cutCharacters{{
    {0x20, 0x7e},
    {0xa0, 0xff},
}};
constexpr char32_t pastCut = 0x100;

struct SetDeleter {
    void operator()(hb_set_t* set) const { hb_set_destroy(set); }
};
using Set = std::unique_ptr<hb_set_t, SetDeleter>;

Set emptySet() {
    return Set(hb_set_create());
}

struct Face {
    hb_face_t* face = nullptr;
    Set characters = emptySet();  // what its character map maps
    std::string base64;

    explicit Face(const std::filesystem::path& path) {
        hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
        if (!blob) throw std::runtime_error("the face " + path.string() + " cannot be read");
        face = hb_face_create(blob, 0);
        unsigned length = 0;
        const char* data = hb_blob_get_data(blob, &length);
        hb_blob_destroy(blob);
        if (hb_face_get_glyph_count(face) == 0) {
            hb_face_destroy(face);
            throw std::runtime_error("the face " + path.string() + " holds no glyphs");
        }
        hb_face_collect_unicodes(face, characters.get());
        base64 = base64Encode(asBytes(std::string_view(data, length)));
    }
    ~Face() { hb_face_destroy(face); }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    // The face with only `kept` characters' glyphs drawn; glyph numbers and the kerning table
    // (which D2 measures with and the subsetter leaves out by default) as in the whole face.
    std::string cut(const hb_set_t* kept) const {
        hb_subset_input_t* input = hb_subset_input_create_or_fail();
        if (!input) throw std::bad_alloc();
        hb_set_union(hb_subset_input_unicode_set(input), kept);
        hb_set_del(hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG),
                   HB_TAG('k', 'e', 'r', 'n'));
        hb_subset_input_set_flags(
            input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_PASSTHROUGH_UNRECOGNIZED);
        hb_face_t* subset = hb_subset_or_fail(face, input);
        hb_subset_input_destroy(input);
        if (!subset) throw std::runtime_error("a face could not be cut");
        hb_blob_t* blob = hb_face_reference_blob(subset);
        unsigned length = 0;
        const char* data = hb_blob_get_data(blob, &length);
        std::string encoded = base64Encode(asBytes(std::string_view(data, length)));
        hb_blob_destroy(blob);
        hb_face_destroy(subset);
        return encoded;
    }
};

// Whether the text may name a character by an HTML reference: "&", a letter or "#", and a ";"
// soon after. Markdown labels show what those name.
bool mayReferToCharacters(std::string_view text) {
    for (std::size_t at = text.find('&'); at != std::string_view::npos;
         at = text.find('&', at + 1)) {
        if (at + 1 >= text.size()) break;
        const char next = text[at + 1];
        const bool starts =
            next == '#' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
        if (starts && text.substr(at + 1, 40).find(';') != std::string_view::npos) return true;
    }
    return false;
}

// Whether the UTF-16 text stays within the cut.
bool withinCut(const UChar* units, int32_t length) {
    for (int32_t at = 0; at < length;) {
        UChar32 scalar;
        U16_NEXT(units, at, length, scalar);
        if (scalar >= UChar32(pastCut)) return false;
    }
    return true;
}

// Whether the character and every form a case mapping gives it (simple and full upper, lower
// and title case) stay within the cut.
bool withinCutInEveryCase(char32_t character) {
    const UChar32 scalar = UChar32(character);
    for (UChar32 form : {scalar, u_toupper(scalar), u_tolower(scalar), u_totitle(scalar)})
        if (form >= UChar32(pastCut)) return false;
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, scalar);
    UChar mapped[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(mapped, 16, source, sourceLength, "", &status);
    if (U_FAILURE(status) || !withinCut(mapped, length)) return false;
    length = u_strToLower(mapped, 16, source, sourceLength, "", &status);
    if (U_FAILURE(status) || !withinCut(mapped, length)) return false;
    length = u_strToTitle(mapped, 16, source, sourceLength, nullptr, "", &status);
    return U_SUCCESS(status) && withinCut(mapped, length);
}

}  // namespace

struct MeasuringFaces::Faces {
    Face regular;
    Face bold;
    Face italic;
    FaceSet whole;
    std::optional<FaceSet> cut;  // made on first use

    explicit Faces(const std::filesystem::path& folder)
        : regular(folder / "DejaVuSans.ttf"),
          bold(folder / "DejaVuSans-Bold.ttf"),
          italic(folder / "DejaVuSans-Oblique.ttf"),
          whole{regular.base64, bold.base64, italic.base64} {}

    bool allHave(char32_t character) const {
        for (const Face* face : {&regular, &bold, &italic})
            if (!hb_set_has(face->characters.get(), hb_codepoint_t(character))) return false;
        return true;
    }
};

MeasuringFaces::MeasuringFaces(const std::filesystem::path& folder)
    : faces_(std::make_unique<Faces>(folder)) {}

MeasuringFaces::~MeasuringFaces() = default;

const FaceSet& MeasuringFaces::whole() const {
    return faces_->whole;
}

const FaceSet& MeasuringFaces::forFiles(
    const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) {
        if (mayReferToCharacters(text)) return faces_->whole;
        for (std::size_t at = 0; at < text.size();) {
            std::optional<char32_t> character = utf8::decodeNext(text, at);
            if (!character) return faces_->whole;
            // ASCII cases stay ASCII, and its controls have no glyphs.
            if (*character >= 0x80 &&
                (!withinCutInEveryCase(*character) || !faces_->allHave(*character)))
                return faces_->whole;
        }
    }
    if (!faces_->cut) {
        Set kept = emptySet();
        for (const auto& [first, last] : cutCharacters)
            hb_set_add_range(kept.get(), hb_codepoint_t(first), hb_codepoint_t(last));
        faces_->cut = FaceSet{faces_->regular.cut(kept.get()), faces_->bold.cut(kept.get()),
                              faces_->italic.cut(kept.get())};
    }
    return *faces_->cut;
}

}  // namespace corvane::diagram
