// The faces text is measured with, cut to a diagram's characters, through the real Node and D2
// package: a diagram measures the same with the cut faces as with the whole ones.
#include "corvane/diagram/measuring_faces.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/diagram/measurer.hpp"
#include "corvane/diagram/render.hpp"

namespace corvane::diagram {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

Files indexOnly(const std::string& source) {
    return {{"index", source}};
}

// Compares addresses, not contents: forFiles must hand back the very object that whole() returns
// when it decides against a cut.
bool isWhole(MeasuringFaces& faces, const Files& files) {
    return &faces.forFiles(files) == &faces.whole();
}

// A label and what it holds that a cut of the faces could measure wrongly. One shape each, so
// that the diagram's size is its label's.
struct Label {
    const char* name;  // the case's test name
    std::string source;
};

// Each label is a test of its own, with a measurer of its own, so that they run beside each other.
class CutDiagramFaces : public ::testing::TestWithParam<Label> {};

TEST_P(CutDiagramFaces, MeasureTheLabelAsTheWholeFacesDo) {
    Deadline deadline{std::chrono::steady_clock::now() + std::chrono::minutes(5)};
    TextMeasurer measurer(driverPath(), deadline);
    const Files files = indexOnly(GetParam().source);
    EXPECT_FALSE(isWhole(measurer.faces(), files)) << "the diagram's faces are cut";
    Compiled cut = measurer.compile(files, {});
    Compiled whole = measurer.compileWith(files, {}, measurer.faces().whole());
    ASSERT_TRUE(cut.summary) << cut.error;
    ASSERT_TRUE(whole.summary) << whole.error;
    EXPECT_EQ(cut.summary->width, whole.summary->width);
    EXPECT_EQ(cut.summary->height, whole.summary->height);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CutDiagramFaces,
    ::testing::Values(
        Label{"KernedPairs", "a: \"AVAVAV To Wa Ty Yo LT\""},
        Label{"BoldAndItalic",
              "a: \"AVA Wavé\" {style.bold: true}\nb: \"Tyrø AV\" {style.italic: true}"},
        Label{"ATableAndAClass",
              "t: {shape: sql_table; id: int {constraint: primary_key}; Wave: varchar}\n"
              "c: {shape: class; +AVAV(): int; -Tower: string}"},
        Label{"Markdown", "m: |md\n  # Heading **AV bold** *Ta italic* \"quotes\" -- R & D\n|"},
        Label{"Latin1", "a: \"déjà vu, naïve Ærø, ¿qué? «£5» ½ ©\""},
        Label{"UpperCased", "a: \"é straße à\" {style.text-transform: uppercase}"},
        Label{"LowerCased", "a: \"ÉCOLE ÀÉ ÐÞ\" {style.text-transform: lowercase}"},
        Label{"Capitalised", "a: \"élan ßa ñu\" {style.text-transform: capitalize}"},
        Label{"AnIdForALabel", "Übergröße -> Ålesund"}),
    [](const ::testing::TestParamInfo<Label>& info) { return std::string(info.param.name); });

// The flag tells whether the whole faces are expected. Raw text up to Latin-1 can be cut; a
// character reference cannot, since it may stand for a character not seen in the source. Case
// matters too: ÿ is U+00FF, inside Latin-1, but its upper case Ÿ is U+0178, outside it.
TEST(DiagramFaces, FilesACutCannotBeKnownFromGetTheWholeFaces) {
    MeasuringFaces faces;
    const std::vector<std::tuple<const char*, Files, bool>> cases = {
        {"plain", indexOnly("a -> b"), false},
        {"Latin-1", indexOnly("a: \"déjà vu ß\"\n"), false},
        {"an ampersand alone", indexOnly("a: \"R & D\"\nb: \"a&b\""), false},
        {"a named reference", indexOnly("m: |md\n  love &hearts;\n|"), true},
        {"a numeric reference", indexOnly("m: |md\n  smile &#x263A;\n|"), true},
        {"Greek", indexOnly("a: Ωμέγα"), true},
        {"an arrow", indexOnly("a: \"x → y\""), true},
        {"upper case past Latin-1", indexOnly("a: \"ÿes\""), true},
        {"a character the faces lack", indexOnly("a: 漢字"), true},
        {"bytes that are not UTF-8", indexOnly("a: \"\xff\xfe\""), true},
        {"past Latin-1 in an imported file",
         Files{{"index", "a: @other"}, {"other.d2", "label: Ω"}}, true},
    };
    for (const auto& [name, files, whole] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isWhole(faces, files), whole);
    }
    // Two sources with different letters must give the same object, so the cut depends on the
    // Latin-1 range and not on the characters of one diagram.
    const FaceSet& cut = faces.forFiles(indexOnly("a: \"déjà vu\""));
    EXPECT_EQ(&faces.forFiles(indexOnly("b -> c")), &cut) << "one cut for every diagram";
    // Multiplying keeps the comparison in whole numbers: a face of 700,000 bytes must be cut to
    // fewer than 140,000.
    EXPECT_LT(cut.regular.size() * 5, faces.whole().regular.size());
    EXPECT_LT(cut.bold.size() * 5, faces.whole().bold.size());
    EXPECT_LT(cut.italic.size() * 5, faces.whole().italic.size());
}

TEST(DiagramFaces, AMissingFaceIsNamed) {
    try {
        // The constructor itself must throw, so a missing face shows before the first diagram.
        // FAIL returns from the test if it does not.
        MeasuringFaces faces("/nonexistent/fonts");
        FAIL() << "no faces were found";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/fonts/DejaVuSans.ttf"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace corvane::diagram
