#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/clipboard_upload_policy.hpp"
#include "corvane/core/upload_records.hpp"

namespace corvane::core {
namespace {

TEST(ClipboardUploadPolicy, UploadNameMakesEveryTextASafeName) {
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "e\xCC\x81";  // one character of three bytes
    struct Case {
        std::string text;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"--x", "_-x"},
        {"a/b\\c", "a_b_c"},
        {"", "Clipboard"},
        {".", "Clipboard"},
        {"..", "Clipboard"},
        {"tab\there", "tab_here"},
        {"zero\xE2\x80\x8Bwidth", "zero_width"},
        {"bad\xFFutf8", "bad_utf8"},
        {"report.pdf", "report.pdf"},
        {std::string(296, 'a') + ".txt", std::string(251, 'a') + ".txt"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::string(255, 'a')},
        // An extension over 32 bytes is cut like the rest of the name.
        {std::string(250, 'a') + "." + std::string(40, 'x'),
         std::string(250, 'a') + "." + std::string(4, 'x')},
        // Whole characters only: 83 characters of 3 bytes fit before ".mov".
        {accented + ".mov", accented.substr(0, 83 * 3) + ".mov"},
    };
    for (const Case& c : cases) {
        const std::string name = ClipboardUploadPolicy::uploadName(c.text);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_TRUE(UploadFile::validName(name)) << c.text;
    }
}

}  // namespace
}  // namespace corvane::core
