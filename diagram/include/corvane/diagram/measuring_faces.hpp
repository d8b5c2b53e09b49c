// The faces D2 measures a diagram's text with: DejaVu Sans, regular, bold and oblique, the faces
// librsvg draws the SVG with whatever @font-face it names. D2 reads the faces it is given whole on
// every compile (most of a second of Node's time for the three), so a diagram whose text stays
// within printable ASCII and Latin-1 is compiled with the faces cut to those characters: a tenth
// of the size, with glyph numbers and the kerning table kept, so each measures as in the whole
// face. Files with a character past Latin-1, or one whose upper, lower or title case is past it
// (a label may be upper-cased, lower-cased or capitalised), that may name a character by
// reference (`&hearts;`) or that are not UTF-8 get the whole faces.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::diagram {

// The three faces as TrueType files, each in base64.
struct FaceSet {
    std::string regular;
    std::string bold;
    std::string italic;
};

class MeasuringFaces {
  public:
    static constexpr const char* defaultFolder = "/usr/share/fonts/truetype/dejavu";

    // Reads DejaVuSans.ttf, DejaVuSans-Bold.ttf and DejaVuSans-Oblique.ttf from `folder`; throws
    // std::runtime_error naming a face that cannot be read.
    explicit MeasuringFaces(const std::filesystem::path& folder = defaultFolder);
    ~MeasuringFaces();
    MeasuringFaces(const MeasuringFaces&) = delete;
    MeasuringFaces& operator=(const MeasuringFaces&) = delete;

    const FaceSet& whole() const;
    // The faces to compile `files` with (name and text each): the cut faces, or the whole ones.
    const FaceSet& forFiles(const std::vector<std::pair<std::string, std::string>>& files);

  private:
    struct Faces;
    std::unique_ptr<Faces> faces_;
};

}  // namespace corvane::diagram
