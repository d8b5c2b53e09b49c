#include "corvane/host/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace lifecycle_testing;

TEST(DesktopEntry, PointsIntoTheFolderQuotedByTheFormat) {
    ScratchFolder root;
    const fs::path folder = root / "Apps\\x $y%";
    const fs::path entry = root / "applications" / std::string(desktopEntryFileName);
    writeDesktopEntry(folder, entry);
    // Exec: a quoted word ('\', '$' take a backslash, '%' doubles), then every backslash doubled
    // as in any string value; Icon: a string value.
    EXPECT_EQ(readText(entry),
              "[Desktop Entry]\nType=Application\nName=Corvane\nExec=\"" + root.path().string() +
                  "/Apps\\\\\\\\x \\\\$y%%/bin/corvane\"\n" + "Icon=" + root.path().string() +
                  "/Apps\\\\x $y%/share/corvane/corvane.svg\nTerminal=false\n");
    struct stat status {};
    ASSERT_EQ(::lstat(entry.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    EXPECT_TRUE(removeDesktopEntry(entry));
    EXPECT_FALSE(entryThere(entry));
    EXPECT_FALSE(removeDesktopEntry(entry));
}

TEST(DesktopEntry, RefusesWhatItCannotWriteSafely) {
    ScratchFolder root;
    const fs::path entry = root / "applications" / std::string(desktopEntryFileName);
    EXPECT_THROW(writeDesktopEntry(root / "line\nbreak", entry), std::invalid_argument);
    EXPECT_FALSE(entryThere(entry));

    // A link in the entry's place is not followed; its target stays as it was.
    writeText(root / "target", "kept");
    fs::create_directories(entry.parent_path());
    fs::create_symlink(root / "target", entry);
    EXPECT_THROW(writeDesktopEntry(root / "Corvane", entry), files::FileError);
    EXPECT_EQ(readText(root / "target"), "kept");
    EXPECT_TRUE(removeDesktopEntry(entry));
    EXPECT_EQ(readText(root / "target"), "kept");
}

}  // namespace
}  // namespace corvane::host
