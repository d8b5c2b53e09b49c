// Canonical equivalence through ICU's normalizer, which is loaded on the first text that is not
// ASCII rather than when the program starts: the command-line tool compares the choices of an
// agent's question, and loading ICU at its every start would cost more than all else it does.
#include <dlfcn.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

// ICU's C functions carry its version in their names (unorm2_normalize_72), which the headers'
// renaming macros spell out.
#define CORVANE_ICU_SYMBOL(function) CORVANE_ICU_QUOTED(function)
#define CORVANE_ICU_QUOTED(function) #function

namespace corvane::unicode {
namespace {

struct Normalizer {
    decltype(&unorm2_getNFCInstance) nfcInstance = nullptr;
    decltype(&unorm2_normalize) normalize = nullptr;
    decltype(&u_strFromUTF8) fromUTF8 = nullptr;
    decltype(&u_strToUTF8) toUTF8 = nullptr;
    const UNormalizer2* nfc = nullptr;
};

template <class Function>
void loadSymbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
}

// ICU's normalizer, loaded once; its `nfc` stays null when ICU cannot be loaded.
const Normalizer& normalizer() {
    static const Normalizer loaded = [] {
        Normalizer functions;
        void* library = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return functions;
        loadSymbol(library, CORVANE_ICU_SYMBOL(unorm2_getNFCInstance), functions.nfcInstance);
        loadSymbol(library, CORVANE_ICU_SYMBOL(unorm2_normalize), functions.normalize);
        loadSymbol(library, CORVANE_ICU_SYMBOL(u_strFromUTF8), functions.fromUTF8);
        loadSymbol(library, CORVANE_ICU_SYMBOL(u_strToUTF8), functions.toUTF8);
        if (functions.nfcInstance == nullptr || functions.normalize == nullptr ||
            functions.fromUTF8 == nullptr || functions.toUTF8 == nullptr)
            return functions;
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* nfc = functions.nfcInstance(&status);
        if (U_SUCCESS(status)) functions.nfc = nfc;
        return functions;
    }();
    return loaded;
}

bool isAsciiOnly(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string canonicalForm(std::string_view text) {
    if (isAsciiOnly(text) || !utf8::isValid(text) || text.size() > INT32_MAX / 3)
        return std::string(text);
    const Normalizer& icu = normalizer();
    if (icu.nfc == nullptr) return std::string(text);
    // UTF-8 takes at least as many bytes as UTF-16 takes units. Composition may lengthen a text
    // (a character excluded from composition decomposes), which the second call makes room for.
    std::u16string units(text.size(), u'\0');
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.fromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                 static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    std::u16string composed(static_cast<std::size_t>(length), u'\0');
    const std::int32_t composedLength =
        icu.normalize(icu.nfc, units.data(), length, composed.data(),
                      static_cast<std::int32_t>(composed.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        composed.resize(static_cast<std::size_t>(composedLength));
        icu.normalize(icu.nfc, units.data(), length, composed.data(), composedLength, &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    std::string out(static_cast<std::size_t>(composedLength) * 3, '\0');
    std::int32_t outLength = 0;
    icu.toUTF8(out.data(), static_cast<std::int32_t>(out.size()), &outLength, composed.data(),
               composedLength, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAsciiOnly(a) && isAsciiOnly(b)) return false;
    if (!utf8::isValid(a) || !utf8::isValid(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

}  // namespace corvane::unicode

#undef CORVANE_ICU_QUOTED
#undef CORVANE_ICU_SYMBOL
