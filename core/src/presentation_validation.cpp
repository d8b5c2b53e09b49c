/*
 * Checks a presentation deck and gathers what it finds as a list of issues, without stopping at
 * the first one. One pass, validate, compares each slide with a theme and with the paths of the
 * known assets, and opens no data. The other, validateData, fetches table and chart data through a
 * reader callback, reduces it to a DataShape and checks the named columns against that. The passes
 * do not call each other, so a caller wanting the full picture runs both and joins the lists. Both
 * are const and keep nothing between calls.
 */
#include <algorithm>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/sentences.hpp"
#include "presentation_text.hpp"

namespace corvane::core {
namespace {

using Severity = PresentationIssue::Severity;

// Builds an issue from its parts. The code is a fixed identifier, while the message is text for
// the reader. No slide ID means that the issue belongs to the deck as a whole.
PresentationIssue validationIssue(Severity severity, std::string code, std::string message,
                                  std::optional<std::string> slideID, std::int64_t line) {
    PresentationIssue issue;
    issue.severity = severity;
    issue.code = std::move(code);
    issue.message = std::move(message);
    issue.slideID = std::move(slideID);
    issue.line = line;
    return issue;
}

std::string validationMessage(std::string_view key, std::initializer_list<LocalizedValue> values) {
    return localized(sentences::table, key, values);
}

// "image-path" for a picture named outside the deck folder; built by concatenation, never
// translated.
PresentationIssue picturePathIssue(const std::string& path, const PresentationSlide& slide) {
    return validationIssue(Severity::error, "image-path", sentences::picturePathOutsideDeck(path),
                           slide.id, slide.line);
}

// What the checks of a chart's or table's data read of it: its columns, whether it has rows,
// and of each column whether any cell holds a value and whether any holds a number. It is
// gathered a row at a time, so a file of a million rows costs one row beside its bytes.
struct DataShape {
    // The cells of the first row taken. The two flag vectors below run parallel to it, one entry
    // for each column.
    std::vector<std::string> columns;
    bool hasRows = false;
    std::vector<bool> anyValue;
    std::vector<bool> anyNumber;

    // The first call takes the column names and moves them out of the caller's vector, so the
    // caller must refill that vector before using it again. Later calls are data rows and only
    // read the cells. With columns "year" and "sales", the row "2020", "" sets both flags of
    // "year" and neither flag of "sales".
    void take(std::vector<std::string>& cells) {
        if (!named) {
            columns = std::move(cells);
            anyValue.assign(columns.size(), false);
            anyNumber.assign(columns.size(), false);
            named = true;
            return;
        }
        // Set even when all the cells are empty, so a row of blanks still counts as a row.
        hasRows = true;
        // Rows may be shorter or longer than the header. Cells past the last column are ignored,
        // and columns past the last cell keep their flags, which also keeps the indexing within
        // both vectors.
        for (std::size_t i = 0; i < std::min(cells.size(), columns.size()); ++i) {
            if (cells[i].empty()) continue;
            anyValue[i] = true;
            // One number is enough, so the number test is not run again for a column that already
            // has one.
            if (!anyNumber[i] && deck_text::isDecimalNumber(cells[i])) anyNumber[i] = true;
        }
    }
    // The index of the first column of that name.
    std::optional<std::size_t> index(const std::string& name) const {
        auto found = std::find(columns.begin(), columns.end(), name);
        if (found == columns.end()) return std::nullopt;
        return static_cast<std::size_t>(found - columns.begin());
    }

    // Feeds data already in memory through take, header first and then the rows, so inline data
    // and files are judged by the same rules. It works on copies because take needs a vector it
    // may change and the data here is const.
    static DataShape of(const PresentationTableData& data) {
        DataShape shape;
        std::vector<std::string> cells = data.columns;
        shape.take(cells);
        for (const std::vector<std::string>& row : data.rows) {
            // The header call moved the contents of cells away. Assigning a whole row gives it a
            // known value again.
            cells = row;
            shape.take(cells);
        }
        return shape;
    }

  private:
    // Tells the header from the data rows. An empty columns vector could not do so, since a header
    // may itself have no cells.
    bool named = false;
};

}  // namespace

// Starts from the issues the deck already holds and appends to a copy, so the deck stays
// unchanged. Within a slide the order is layout, pictures, slots, blocks and then assets, and
// later steps rely on the layout found first.
std::vector<PresentationIssue> PresentationDeck::validate(
    const PresentationTheme& theme, const std::map<std::string, std::string>& assets) const {
    std::vector<PresentationIssue> out = issues;
    if (auto wanted = frontMatter.find("theme");
        wanted != frontMatter.end() && wanted->second != theme.name) {
        out.push_back(validationIssue(
            Severity::warning, "theme-missing",
            validationMessage(sentences::themeNotInLibrary, {wanted->second, theme.name}),
            std::nullopt, 1));
    }
    for (const PresentationSlide& slide : slides) {
        const std::string layoutName = slide.layoutName();
        // Stays null when the theme has neither the slide's layout nor the default one. Each use
        // below has to allow for that.
        const PresentationTheme::Layout* layout = nullptr;
        if (auto found = theme.layouts.find(layoutName); found != theme.layouts.end()) {
            layout = &found->second;
        } else {
            // Warns only when the slide names a layout itself. A name that layoutName supplied on
            // its own is not something the slide's text got wrong.
            if (slide.layout) {
                out.push_back(validationIssue(
                    Severity::warning, "unknown-layout",
                    validationMessage(sentences::layoutNotInTheme, {layoutName, theme.name}),
                    slide.id, slide.line));
            }
            // The remaining checks go on against the default layout, while messages still show the
            // name the slide asked for.
            if (auto fallback = theme.layouts.find(std::string(PresentationSlide::defaultLayout));
                fallback != theme.layouts.end())
                layout = &fallback->second;
        }
        const bool hasPicturePlace = layout && layout->image;
        if (slide.image) {
            // The path is tested first, so a picture outside the deck gives one error and not also
            // the warning about a layout without a picture place.
            if (!PresentationSlide::isInsideDeck(*slide.image)) {
                out.push_back(picturePathIssue(*slide.image, slide));
            } else if (!hasPicturePlace) {
                out.push_back(validationIssue(Severity::warning, "unused-image",
                                              validationMessage(sentences::layoutHasNoPicturePlace,
                                                                {layoutName, *slide.image}),
                                              slide.id, slide.line));
            }
        } else if (hasPicturePlace &&
                   !(layout->image->placement == "background" && slide.background)) {
            // Reached when the layout has a picture place and the slide names no picture. A place
            // of the "background" kind counts as filled when the slide sets a background, so that
            // case gives no warning.
            out.push_back(validationIssue(
                Severity::warning, "missing-image",
                validationMessage(sentences::layoutPictureUnnamed, {layoutName, layoutName}),
                slide.id, slide.line));
        }
        if (slide.background && !PresentationSlide::isInsideDeck(*slide.background)) {
            out.push_back(validationIssue(Severity::error, "image-path",
                                          sentences::backgroundPathOutsideDeck(*slide.background),
                                          slide.id, slide.line));
        }
        // With no layout at all, only the "main" slot is accepted.
        std::vector<std::string> allowed =
            layout ? layout->slots : std::vector<std::string>{"main"};
        // A set, so a slot used by several blocks is reported once for the slide, and the warnings
        // come in the order of the slot names. Three blocks in "left" and one in "aside" give two
        // warnings, "aside" first.
        std::set<std::string> unsupported;
        for (const PresentationBlock& block : slide.blocks) {
            if (std::find(allowed.begin(), allowed.end(), block.slot) == allowed.end())
                unsupported.insert(block.slot);
        }
        for (const std::string& slot : unsupported) {
            out.push_back(
                validationIssue(Severity::warning, "unsupported-slot",
                                validationMessage(sentences::slotNotInLayout, {slot, layoutName}),
                                slide.id, slide.line));
        }
        for (const PresentationBlock& block : slide.blocks) {
            if (auto* bad = std::get_if<PresentationBlock::Unsupported>(&block.kind)) {
                out.push_back(
                    validationIssue(Severity::error, "unsupported-block",
                                    validationMessage(sentences::blockWaitsForFix, {bad->kind}),
                                    slide.id, block.line));
            }
        }
        // A picture of a text block that names no file of the deck folder (an absolute path, a
        // URL) is never read, and its slide shows it as missing.
        for (const PresentationBlock& block : slide.blocks) {
            const auto* text = std::get_if<PresentationBlock::Markdown>(&block.kind);
            if (text == nullptr) continue;
            for (const std::string& path : PresentationSlide::pictureTargets(text->text)) {
                // An empty target is passed over without an issue.
                if (!path.empty() && !PresentationSlide::isDeckPath(path))
                    out.push_back(picturePathIssue(path, slide));
            }
        }
        for (const std::string& path : slide.assetReferences()) {
            // Only the keys of the map matter here. The values are not looked at.
            if (!assets.contains(path)) {
                out.push_back(validationIssue(Severity::error, "missing-asset",
                                              sentences::assetMissing(path), slide.id, slide.line));
            }
        }
    }
    return out;
}

// Resolves each table or chart block to a DataShape, from a file or from inline data, and then
// checks rows, columns and numbers in that order. Blocks of other kinds are skipped, and so is a
// chart with neither a file nor inline data.
std::vector<PresentationIssue> PresentationDeck::validateData(const DataReader& read) const {
    std::vector<PresentationIssue> out;
    // Shapes by file name, so a file used by several blocks is parsed once. Only successful parses
    // are stored, so an unreadable file is reported for each block that uses it.
    std::map<std::string, DataShape> parsed;
    for (const PresentationSlide& slide : slides) {
        for (const PresentationBlock& block : slide.blocks) {
            std::vector<std::string> referenced;
            std::vector<std::string> numeric;
            std::optional<std::string> file;
            std::optional<DataShape> inlineShape;
            if (auto* table = std::get_if<PresentationTable>(&block.kind)) {
                file = table->dataFile;
                if (table->columns) referenced = *table->columns;
            } else if (auto* chart = std::get_if<PresentationChart>(&block.kind)) {
                if (chart->x) referenced.push_back(*chart->x);
                if (chart->scenario) referenced.push_back(*chart->scenario);
                referenced.insert(referenced.end(), chart->y.begin(), chart->y.end());
                // The y columns go into both lists, since they must exist and also hold numbers.
                // The x and scenario columns only have to exist.
                numeric = chart->y;
                // A data file takes precedence over inline data when a chart has both.
                if (chart->dataFile) {
                    file = chart->dataFile;
                } else if (chart->inlineData) {
                    inlineShape = DataShape::of(*chart->inlineData);
                } else {
                    continue;
                }
            } else {
                continue;
            }

            std::string label;
            // Points at the inline shape or at an entry of parsed. Map entries keep their address
            // when others are added, so the pointer holds for the whole block.
            const DataShape* data = inlineShape ? &*inlineShape : nullptr;
            if (file) {
                std::optional<Bytes> bytes = read(*file);
                if (!bytes) continue;  // the missing file is reported by validate
                label = "“" + *file + "”";
                if (auto found = parsed.find(*file); found != parsed.end()) {
                    data = &found->second;
                } else if (DataShape fresh; PresentationTableData::read(
                               *bytes, *file,
                               [&](std::vector<std::string>& cells) { fresh.take(cells); })) {
                    data = &parsed.emplace(*file, std::move(fresh)).first->second;
                } else {
                    out.push_back(
                        validationIssue(Severity::error, "invalid-data",
                                        validationMessage(sentences::dataUnreadable, {label}),
                                        slide.id, block.line));
                    continue;
                }
            } else {
                label = localized(sentences::table, sentences::chartDataLabel);
            }

            // Only a warning, and the column checks still run, because a file with just a header
            // can still lack a column.
            if (!data->hasRows) {
                out.push_back(validationIssue(Severity::warning, "empty-data",
                                              validationMessage(sentences::dataHasNoRows, {label}),
                                              slide.id, block.line));
            }
            for (const std::string& column : referenced) {
                if (std::find(data->columns.begin(), data->columns.end(), column) ==
                    data->columns.end()) {
                    out.push_back(validationIssue(
                        Severity::error, "unknown-column",
                        validationMessage(sentences::dataColumnUnknown,
                                          {column, label, deck_text::joined(data->columns, ", ")}),
                        slide.id, block.line));
                }
            }
            for (const std::string& column : numeric) {
                const std::optional<std::size_t> index = data->index(column);
                // A missing column was already reported as unknown by the loop above.
                if (!index) continue;
                // Fails only if the column has values and none is a number. Cells "", "north" and
                // "south" give the error, while "12" and "north" pass because of the 12. A wholly
                // empty column passes too.
                if (data->anyValue[*index] && !data->anyNumber[*index]) {
                    out.push_back(validationIssue(
                        Severity::error, "non-numeric",
                        validationMessage(sentences::dataSeriesNotNumeric, {column, label}),
                        slide.id, block.line));
                }
            }
        }
    }
    return out;
}

}  // namespace corvane::core
