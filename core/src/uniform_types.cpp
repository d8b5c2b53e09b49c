/*
 * Answers questions about uniform types from a fixed table: whether a type is known, what it
 * conforms to, its preferred extension, and which type an extension names. Lookups scan the rows
 * in order and ignore ASCII case, while results carry the table's own spelling. Conformance climbs
 * from a row to its parents by looking up each parent's row. Callers reach all this through the
 * one shared registry that builtIn returns.
 */
#include "corvane/core/uniform_types.hpp"

#include <vector>

namespace corvane::core {

namespace {

namespace ut = uniform_types;

// The members are views, so the text behind them must live as long as the table, which is until
// the program ends.
struct UniformTypeRow {
    std::string_view identifier;
    std::vector<std::string_view> parents;     // the types it conforms to directly
    std::vector<std::string_view> extensions;  // the first is the preferred one
};

// The built-in table: the types the clipboard rules and their callers name, with the conformance
// and extensions the phone's registry gives them. Pasteboard renditions that are not files of
// their own (the UTF-8/UTF-16 texts, flat RTFD) have no extension.
const std::vector<UniformTypeRow>& uniformTypeRows() {
    // Each parent needs a row of its own, since conformance is followed from row to row and a
    // parent without one is skipped. Row order matters to typeForExtension, which returns the
    // first match.
    static const std::vector<UniformTypeRow> rows = {
        {ut::item, {}, {}},
        {ut::content, {}, {}},
        {ut::compositeContent, {ut::content}, {}},
        {ut::data, {ut::item}, {}},
        {ut::text, {ut::data, ut::content}, {}},
        {ut::plainText, {ut::text}, {"txt", "text"}},
        {ut::utf8PlainText, {ut::plainText}, {}},
        {ut::utf16PlainText, {ut::plainText}, {}},
        {ut::utf16ExternalPlainText, {ut::plainText}, {}},
        {ut::rtf, {ut::text}, {"rtf"}},
        {ut::html, {ut::text}, {"html", "htm"}},
        {ut::flatRTFD, {ut::data, ut::compositeContent}, {}},
        {ut::delimitedText, {ut::text}, {}},
        {ut::commaSeparatedText, {ut::delimitedText}, {"csv"}},
        {ut::tabSeparatedText, {ut::delimitedText}, {"tsv"}},
        {ut::utf8TabSeparatedText, {ut::tabSeparatedText}, {}},
        {ut::sourceCode, {ut::plainText}, {}},
        {ut::cSource, {ut::sourceCode}, {"c"}},
        {ut::url, {ut::data}, {}},
        {ut::fileURL, {ut::url}, {}},
        {ut::image, {ut::data, ut::content}, {}},
        {ut::jpeg, {ut::image}, {"jpeg", "jpg"}},
        {ut::png, {ut::image}, {"png"}},
        {ut::archive, {ut::data}, {}},
        {ut::gzip, {ut::data, ut::archive}, {"gz", "gzip"}},
        {ut::tarArchive, {ut::data, ut::archive}, {"tar"}},
    };
    return rows;
}

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z and so does not depend on the locale; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const UniformTypeRow* findUniformType(std::string_view identifier) {
    for (const UniformTypeRow& row : uniformTypeRows()) {
        // The pointer stays valid after the return, because the table is static and never changes
        // once built.
        if (sameIgnoringAsciiCase(row.identifier, identifier)) return &row;
    }
    return nullptr;
}

// Whether `row` is `supertype` or reaches it through its parents. The table has no cycles.
bool uniformTypeConforms(const UniformTypeRow& row, std::string_view supertype) {
    // A type conforms to itself, which also ends a successful climb. cSource reaches data through
    // sourceCode, plainText and text.
    if (sameIgnoringAsciiCase(row.identifier, supertype)) return true;
    for (std::string_view parent : row.parents) {
        const UniformTypeRow* parentRow = findUniformType(parent);
        // A failed branch does not end the search. For gzip and archive, the first parent, data,
        // leads only to item, and the second parent then matches.
        if (parentRow && uniformTypeConforms(*parentRow, supertype)) return true;
    }
    return false;
}

class BuiltInUniformTypes final : public UniformTypeRegistry {
  public:
    std::optional<std::string> knownIdentifier(std::string_view identifier) const override {
        const UniformTypeRow* row = findUniformType(identifier);
        if (!row) return std::nullopt;
        return std::string(row->identifier);
    }
    bool conforms(std::string_view identifier, std::string_view supertype) const override {
        const UniformTypeRow* row = findUniformType(identifier);
        // An unknown identifier conforms to nothing, not even to itself.
        return row && uniformTypeConforms(*row, supertype);
    }
    std::optional<std::string> preferredExtension(std::string_view identifier) const override {
        const UniformTypeRow* row = findUniformType(identifier);
        // No value can mean either an unknown type or a known one without an extension, such as
        // utf8PlainText.
        if (!row || row->extensions.empty()) return std::nullopt;
        return std::string(row->extensions.front());
    }
    std::optional<std::string> typeForExtension(std::string_view extension,
                                                std::string_view supertype) const override {
        if (extension.empty()) return std::nullopt;
        for (const UniformTypeRow& row : uniformTypeRows()) {
            for (std::string_view candidate : row.extensions) {
                // Both conditions must hold: "jpg" under image gives jpeg, but under text gives
                // nothing. Extensions are listed without a dot, so ".jpg" matches no row.
                if (sameIgnoringAsciiCase(candidate, extension) &&
                    uniformTypeConforms(row, supertype))
                    return std::string(row.identifier);
            }
        }
        return std::nullopt;
    }
};

}  // namespace

const UniformTypeRegistry& UniformTypeRegistry::builtIn() {
    static const BuiltInUniformTypes registry;
    return registry;
}

}  // namespace corvane::core
