/*
 * Packs small temporary folders with LocalDataArchive::zip and reads the results back with unzip
 * and Python's zipfile, so the archives are judged by other readers than the code that wrote them.
 * A test builds its source folder inside a TempFolder, zips it to a path beside that folder, then
 * checks entry names, contents and file mode. The refusal cases also list the work folder, to show
 * that a failed call adds no file to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/core/local_data_archive.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// The fixed PATH and locale keep the tools' output the same from one machine to another, which
// matters because callers compare it as exact text.
process::RunResult runArchiveTool(const std::vector<std::string>& arguments) {
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    return process::run(arguments, options);
}

void writeArchiveSource(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

TEST(LocalDataArchive, PacksTheFolderFilesWithRelativePaths) {
    testing::TempFolder work;
    const fs::path site = work / "site";
    // Neither css nor css/deep gets an entry of its own in the expected listing, since the path of
    // a.css implies them. Only the folder without contents needs one, written as "empty/".
    fs::create_directories(site / "css" / "deep");
    fs::create_directory(site / "empty");
    writeArchiveSource(site / "index.html", "<p>hi</p>");
    writeArchiveSource(site / "css" / "deep" / "a.css", std::string(100'000, 'x'));
    writeArchiveSource(site / ".hidden", "h");
    // The link has to be left out of the archive: following it would pack a file from outside the
    // folder.
    fs::create_symlink("/etc/passwd", site / "link");

    const fs::path archive = work / "site.zip";
    LocalDataArchive::zip(site, archive);

    const process::RunResult listing = runArchiveTool({"/usr/bin/unzip", "-Z1", archive.string()});
    ASSERT_TRUE(listing.status.succeeded()) << listing.errorOutput;
    std::vector<std::string> names;
    std::string line;
    // A name is added only at its newline, so this relies on unzip ending its last line with one.
    for (char c : listing.output) {
        if (c == '\n') {
            names.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{".hidden", "css/deep/a.css", "empty/", "index.html"}));
    // testzip returns None when each entry matches its checksum, so "None" in the output is the
    // good result.
    const process::RunResult check =
        runArchiveTool({"/usr/bin/python3", "-c",
                        "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                        "print(z.testzip(), z.read('index.html').decode())",
                        archive.string()});
    EXPECT_EQ(check.output, "None <p>hi</p>\n") << check.errorOutput;
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(LocalDataArchive, PacksAnEmptyFolderAsAnArchiveWithoutEntries) {
    testing::TempFolder work;
    const fs::path empty = work / "empty";
    fs::create_directory(empty);
    const fs::path archive = work / "empty.zip";
    LocalDataArchive::zip(empty, archive);
    const process::RunResult check = runArchiveTool(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip(), z.namelist())",
         archive.string()});
    EXPECT_EQ(check.output, "None []\n") << check.errorOutput;
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms(0600));
    // Packed again onto the same place, it is refused like any other archive.
    EXPECT_THROW(LocalDataArchive::zip(empty, archive), files::FileError);
    // An archive without entries is just the zip end record, which takes 22 bytes when it has no
    // comment.
    EXPECT_EQ(fs::file_size(archive), 22u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty", "empty.zip"}));
}

TEST(LocalDataArchive, NeverReplacesAndLeavesNothingOnFailure) {
    testing::TempFolder work;
    const fs::path site = work / "site";
    fs::create_directory(site);
    writeArchiveSource(site / "a", "a");
    const fs::path existing = work / "taken.zip";
    writeArchiveSource(existing, "keep");
    // Caught by hand instead of with EXPECT_THROW, because the kind of the error matters as well
    // as its type.
    try {
        LocalDataArchive::zip(site, existing);
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const files::FileError& error) {
        EXPECT_EQ(error.kind(), files::FileErrorKind::exists);
    }
    std::ifstream in(existing, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // With no source folder the call must fail without leaving missing.zip or a partial file
    // behind, which the listing below confirms.
    EXPECT_THROW(LocalDataArchive::zip(work / "missing", work / "missing.zip"), files::FileError);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"site", "taken.zip"}));
}

}  // namespace
}  // namespace corvane::core
