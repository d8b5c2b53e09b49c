// Locale-aware comparison of names as a file browser orders them, over ICU collation: case is
// ignored (secondary strength: accents still count) and runs of digits compare by their value,
// so "build 9" comes before "build 10" and "alpha" before "Beta". Make one collator for a whole
// sort or search, not one per comparison: opening one is far dearer than comparing.
#pragma once

#include <compare>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::unicode {

// The locale whose collation applies: LC_ALL, else LC_COLLATE, else LANG, with the encoding and
// modifier cut off. The C and POSIX locales, and none at all, read as "en".
std::string currentCollationLocale();

class NameCollator {
  public:
    // For `locale`; empty means `currentCollationLocale()`. An unknown locale falls back to the
    // root collation.
    explicit NameCollator(std::string_view locale = {});
    ~NameCollator();
    NameCollator(NameCollator&&) noexcept;
    NameCollator& operator=(NameCollator&&) noexcept;

    // The file-browser order of two names.
    std::weak_ordering compare(std::string_view a, std::string_view b) const;
    // Whether the two names are the same when case is ignored (digits compare as written).
    bool same(std::string_view a, std::string_view b) const;
    // Whether `pattern` occurs in `text` when case is ignored. An empty pattern occurs nowhere.
    bool contains(std::string_view text, std::string_view pattern) const;
    // Whether `pattern` occurs in `text` when case and diacritics are ignored ("résumé" occurs
    // in "Resume.pdf"). An empty pattern occurs nowhere.
    bool containsIgnoringDiacritics(std::string_view text, std::string_view pattern) const;
    // A key whose byte order is the file-browser order of names: made once per name, it sorts
    // many names faster than compare.
    std::string sortKey(std::string_view name) const;

  private:
    struct Collators;
    bool search(std::string_view text, std::string_view pattern, bool primary) const;

    std::unique_ptr<Collators> collators_;
};

}  // namespace corvane::unicode
