/*
 * Tests how single values are read from a product folder's info.json: first from plain text, then
 * from folders made for the purpose, and last from the build tree that the test program runs in.
 * In the first test a value that cannot be had is nullopt, whatever the cause.
 */
#include "corvane/updates/bundle_info.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/platform/programs.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

TEST(BundleInfoTest, ReadsTextValuesOfOneBoundedObject) {
    const std::string info =
        R"({"CFBundleIdentifier":"net.halberk.corvane.host","CFBundleVersion":"42","n":3})";
    EXPECT_EQ(bundleInfoValueInText(info, "CFBundleIdentifier"), "net.halberk.corvane.host");
    EXPECT_EQ(bundleInfoValueInText(info, "CFBundleVersion"), "42");
    EXPECT_EQ(bundleInfoValueInText(info, "n"), std::nullopt);  // not text
    EXPECT_EQ(bundleInfoValueInText(info, "missing"), std::nullopt);
    EXPECT_EQ(bundleInfoValueInText("[1]", "CFBundleVersion"), std::nullopt);
    // A repeated key spoils the whole object; neither the first nor the last value wins.
    EXPECT_EQ(bundleInfoValueInText(R"({"CFBundleVersion":"1","CFBundleVersion":"2"})",
                                    "CFBundleVersion"),
              std::nullopt);
    // Trailing blanks are valid JSON, so it is the length alone, beyond maximumInfoBytes, that
    // rules this text out.
    const std::string padded = R"({"CFBundleVersion":"1"})" + std::string(maximumInfoBytes, ' ');
    EXPECT_EQ(bundleInfoValueInText(padded, "CFBundleVersion"), std::nullopt);

    testing::TempFolder temp;
    fs::create_directories(temp / "Corvane/share/corvane");
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next line reads it.
    std::ofstream(temp / "Corvane/share/corvane/info.json") << info;
    EXPECT_EQ(bundleIdentifier(temp / "Corvane"), "net.halberk.corvane.host");
    EXPECT_EQ(bundleVersion(temp / "Corvane"), "42");
    EXPECT_EQ(bundleVersion(temp / "Elsewhere"), std::nullopt);
    // A linked information file is not read.
    fs::create_directories(temp / "Linked/share/corvane");
    fs::create_symlink(temp / "Corvane/share/corvane/info.json",
                       temp / "Linked/share/corvane/info.json");
    EXPECT_EQ(bundleVersion(temp / "Linked"), std::nullopt);
}

TEST(BundleInfoTest, TheBuildTreeCarriesTheProductsInformation) {
    // The test program runs from the build tree, which is laid out as a product folder.
    const fs::path prefix = programs::installPrefix();
    // An empty prefix would name no folder, and the checks below would have nothing to read.
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(bundleIdentifier(prefix), std::string(hostBundleIdentifier));
    EXPECT_EQ(runningBundleVersion(), bundleVersion(prefix));
    EXPECT_TRUE(bundleInfoValue(prefix, "CorvaneUpdateChannel"));
}

}  // namespace
}  // namespace corvane::updates
