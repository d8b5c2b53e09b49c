/*
 * Builds a small tree on the real file system and checks that ConfinedFolder can open, create,
 * walk, list, rename and remove beneath one folder without being led out of it by `..`, absolute
 * paths or symbolic links. Tests start from the same fixture: a folder `inside` holding one page,
 * and a file beside it that must stay out of reach. They plant links with std::filesystem, act
 * through ConfinedFolder, then mostly look at the outcome through plain paths, so the check does
 * not rest on the code being tested. Refusals are told apart by the kind carried in the thrown
 * FileError.
 */
#include "corvane/platform/confined_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::files::confined_test {
namespace {

namespace fs = std::filesystem;

// gtest constructs a new fixture for each test, so links and files planted by one test are not
// seen by the next.
class ConfinedFolderTest : public testing::Test {
  protected:
    // mkdtemp fills in the X's in place, so it needs a writable string. A failed assertion here
    // skips the test body but still runs TearDown, which then finds `top_` empty.
    void SetUp() override {
        std::string name = "/tmp/corvane-confined-XXXXXX";
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        top_ = name;
        inside_ = top_ / "inside";
        fs::create_directories(inside_ / "folder");
        write(inside_ / "folder" / "page.html", "page");
        write(top_ / "outside.txt", "secret");
    }
    void TearDown() override {
        // The error_code overload reports a failed removal without throwing. remove_all deletes
        // links as links, so one pointing back at `top_` causes no loop.
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    static void write(const fs::path& path, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed by the end of this statement and
        // the text can be read straight afterwards.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string readAll(const FileDescriptor& fd) {
        std::string text;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            // Zero is the end of the file and a negative value a failed read. Both end the loop,
            // so a failed read shows up as text that differs from the expected one.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // An empty result means the open succeeded. Exceptions other than FileError pass through and
    // fail the test.
    static std::optional<FileErrorKind> openFailure(const ConfinedFolder& folder,
                                                    const std::string& path) {
        try {
            const FileDescriptor fd = folder.open(path, O_RDONLY);
            return std::nullopt;
        } catch (const FileError& error) {
            return error.kind();
        }
    }

    fs::path top_;
    fs::path inside_;
};

// What opening each path gives in the two modes: its text, or the kind of refusal.
TEST_F(ConfinedFolderTest, OpensStayBeneathAndFollowLinksOnlyWhenAsked) {
    // Relative targets are resolved from the folder holding the link: `../outside.txt` in `inside`
    // leads to `top_/outside.txt`, while `folder/page.html` stays beneath.
    fs::create_symlink("folder/page.html", inside_ / "link-inside");
    fs::create_symlink("../outside.txt", inside_ / "link-up");
    fs::create_symlink(top_ / "outside.txt", inside_ / "link-absolute");
    fs::create_symlink("folder", inside_ / "folder-link");

    struct Case {
        std::string path;
        std::optional<FileErrorKind> refused;    // LinkPolicy::refuse
        std::optional<FileErrorKind> following;  // LinkPolicy::followBeneath
    };
    // `..` is refused for where it leads, not for being there: `folder/../folder/page.html` never
    // rises above the root and opens. `link-up` is refused in both modes for different reasons: as
    // a link when links are refused, and as a path that leaves the folder once it is followed.
    const std::vector<Case> cases = {
        {"folder/page.html", std::nullopt, std::nullopt},
        {"folder/../folder/page.html", std::nullopt, std::nullopt},
        {"../outside.txt", FileErrorKind::invalidPath, FileErrorKind::invalidPath},
        {(top_ / "outside.txt").string(), FileErrorKind::invalidPath, FileErrorKind::invalidPath},
        {"link-inside", FileErrorKind::symbolicLink, std::nullopt},
        {"folder-link/page.html", FileErrorKind::symbolicLink, std::nullopt},
        {"link-up", FileErrorKind::symbolicLink, FileErrorKind::invalidPath},
        {"link-absolute", FileErrorKind::symbolicLink, FileErrorKind::invalidPath},
        {"missing", FileErrorKind::notFound, FileErrorKind::notFound},
    };
    const ConfinedFolder refusing(inside_);
    const ConfinedFolder following(inside_, LinkPolicy::followBeneath);
    for (const Case& c : cases) {
        EXPECT_EQ(openFailure(refusing, c.path), c.refused) << c.path;
        EXPECT_EQ(openFailure(following, c.path), c.following) << c.path;
        // Paths that open must all reach the same page. An escape to the outside file would read
        // "secret" here, which the error kind alone would not reveal.
        if (!c.following) {
            EXPECT_EQ(readAll(following.open(c.path, O_RDONLY)), "page") << c.path;
        }
    }
    // A look-up describes a trailing link itself unless links are followed.
    EXPECT_TRUE(S_ISLNK(refusing.status("link-inside").st_mode));
    EXPECT_TRUE(S_ISREG(following.status("link-inside").st_mode));
    // Describing a trailing link is allowed, but a link in the middle of the path would have to be
    // followed, so the look-up throws.
    EXPECT_THROW((void)refusing.status("folder-link/page.html"), FileError);
}

TEST_F(ConfinedFolderTest, TheFolderItselfIsNeverALink) {
    fs::create_symlink(inside_, top_ / "inside-link");
    struct Case {
        fs::path path;
        FileErrorKind kind;
    };
    // The link is refused although it points at a perfectly good folder. ADD_FAILURE is not fatal,
    // so the remaining cases still run after one fails.
    for (const Case& c : {Case{top_ / "inside-link", FileErrorKind::symbolicLink},
                          Case{top_ / "outside.txt", FileErrorKind::notFolder},
                          Case{top_ / "missing", FileErrorKind::notFound}}) {
        try {
            ConfinedFolder folder(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const FileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path;
        }
    }
}

TEST_F(ConfinedFolderTest, AnOpenedFileIsCheckedAgainstTheOneLookedUp) {
    const ConfinedFolder folder(inside_);
    const struct stat lookedUp = folder.status("folder/page.html");
    std::optional<FileDescriptor> same = folder.openSameFile("folder/page.html", lookedUp);
    ASSERT_TRUE(same);
    EXPECT_EQ(readAll(*same), "page");

    // Another file renamed into its place after the look-up is not the same file.
    write(inside_ / "other.html", "other");
    // Both files exist at once before the rename, so they have different inode numbers; the path
    // stays the same while the file behind it changes.
    fs::rename(inside_ / "other.html", inside_ / "folder" / "page.html");
    EXPECT_FALSE(folder.openSameFile("folder/page.html", lookedUp));
}

TEST_F(ConfinedFolderTest, CreatesExclusivelyAndNeverThroughALink) {
    fs::create_symlink(top_, inside_ / "up");
    fs::create_symlink("nowhere", inside_ / "dangling");
    // Creation is expected to behave alike under both policies: even followBeneath gives
    // symbolicLink for `up/planted.txt`, not the invalidPath that opening an escaping link gives.
    for (const LinkPolicy links : {LinkPolicy::refuse, LinkPolicy::followBeneath}) {
        const ConfinedFolder folder(inside_, links);
        {
            const FileDescriptor made = folder.createFile("made.txt");
            ASSERT_EQ(::write(made.get(), "new", 3), 3);
        }
        EXPECT_EQ((fs::status(inside_ / "made.txt").permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
        struct Case {
            std::string path;
            FileErrorKind kind;
        };
        // A dangling link counts as an existing name, although fs::exists, which follows links,
        // reports false for it.
        for (const Case& c :
             {Case{"made.txt", FileErrorKind::exists}, Case{"dangling", FileErrorKind::exists},
              Case{"up/planted.txt", FileErrorKind::symbolicLink}}) {
            try {
                (void)folder.createFile(c.path);
                ADD_FAILURE() << c.path << " created";
            } catch (const FileError& error) {
                EXPECT_EQ(error.kind(), c.kind) << c.path;
            }
        }
        // O_CREAT through `open` takes no link either.
        EXPECT_THROW((void)folder.open("dangling", O_RDWR | O_CREAT), FileError);
        // Following the dangling link would have created `nowhere` inside the folder, so staying
        // confined is not enough to pass.
        EXPECT_FALSE(fs::exists(inside_ / "nowhere"));
        EXPECT_FALSE(fs::exists(top_ / "planted.txt"));
        // Creation is exclusive, so the file must go before the second policy's round can make it
        // again.
        fs::remove(inside_ / "made.txt");
    }
}

TEST_F(ConfinedFolderTest, CreatesFoldersKeepingExistingOnesAndRefusingLinks) {
    fs::create_symlink(top_, inside_ / "up");
    const ConfinedFolder folder(inside_);
    folder.createFolders("folder/a/b");
    EXPECT_TRUE(fs::is_directory(inside_ / "folder" / "a" / "b"));
    EXPECT_TRUE(fs::exists(inside_ / "folder" / "page.html"));
    EXPECT_EQ((fs::status(inside_ / "folder" / "a").permissions() & fs::perms::all),
              fs::perms::owner_all);
    folder.createFolders("folder/a/b");  // all there already

    struct Case {
        std::string path;
        FileErrorKind kind;
    };
    // In `folder/../../x` the first `..` returns to the root and the second would leave it, which
    // gives invalidPath.
    for (const Case& c : {Case{"up/escaped", FileErrorKind::symbolicLink},
                          Case{"folder/page.html/x", FileErrorKind::notFolder},
                          Case{"folder/../../x", FileErrorKind::invalidPath}}) {
        try {
            folder.createFolders(c.path);
            ADD_FAILURE() << c.path << " created";
        } catch (const FileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(top_ / "escaped"));
    // Unlike createFolders, the single-folder call treats an existing folder as an error.
    EXPECT_THROW(folder.createFolder("folder/a"), FileError);
}

TEST_F(ConfinedFolderTest, WalksInNameOrderReportingLinksWithoutFollowingThem) {
    fs::create_directories(inside_ / "b");
    write(inside_ / "b" / "z.txt", "z");
    write(inside_ / "a.txt", "a");
    fs::create_symlink(top_, inside_ / "c-link");
    std::vector<std::pair<std::string, bool>> seen;  // path, is a link
    // followBeneath is chosen on purpose: the walk must still not enter `c-link`, whose target
    // contains the walked folder itself.
    const ConfinedFolder folder(inside_, LinkPolicy::followBeneath);
    folder.walk([&](const std::string& path, const struct stat& status) {
        seen.emplace_back(path, S_ISLNK(status.st_mode));
    });
    // Names are sorted within each folder, and a folder comes just before its contents: `b`, then
    // `b/z.txt`, then `c-link`. Paths are relative to the root.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"a.txt", false}, {"b", false},      {"b/z.txt", false},
        {"c-link", true}, {"folder", false}, {"folder/page.html", false},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(ConfinedFolderTest, RemovesTreesAndLinksButNeverATarget) {
    fs::create_directories(inside_ / "tree" / "deep");
    write(inside_ / "tree" / "deep" / "file", "x");
    fs::create_symlink(top_, inside_ / "tree" / "up");
    fs::create_symlink(top_ / "outside.txt", inside_ / "file-link");
    const ConfinedFolder folder(inside_);
    EXPECT_TRUE(folder.removeTree("tree"));
    EXPECT_TRUE(folder.removeTree("file-link"));
    // The result tells whether something was removed. A missing name, or a missing parent as in
    // the next call, gives false and no exception, whereas a path leaving the folder throws.
    EXPECT_FALSE(folder.removeTree("tree"));
    EXPECT_FALSE(folder.removeTree("missing/below"));
    EXPECT_FALSE(fs::exists(inside_ / "tree"));
    // symlink_status looks at the link itself. Plain fs::exists would follow it, and the target is
    // meant to survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inside_ / "file-link")));
    EXPECT_TRUE(fs::exists(top_ / "outside.txt"));
    EXPECT_TRUE(fs::exists(inside_ / "folder" / "page.html"));
    EXPECT_THROW((void)folder.removeTree("../outside.txt"), FileError);
    EXPECT_TRUE(fs::exists(top_ / "outside.txt"));
}

// A temporary made in the folder is one the sweep of its target's leftovers finds; renaming it
// never replaces what stands at the new name, not even a dangling link, and never goes through a
// link or out of the folder.
TEST_F(ConfinedFolderTest, TemporariesAreSweptAndRenamesNeverReplace) {
    fs::create_symlink(top_, inside_ / "up");
    fs::create_symlink("nowhere", inside_ / "dangling");
    const ConfinedFolder folder(inside_);
    ConfinedFolder::CreatedTemporary made = folder.createTemporaryFile("report.pdf");
    ASSERT_EQ(::write(made.file.get(), "draft", 5), 5);
    made.file.reset();
    // This is the stem temporaryStem gives for `report.pdf`: a dot, the target's name and another
    // dot, with the random digits and suffix after it.
    EXPECT_TRUE(made.name.starts_with(".report.pdf.")) << made.name;
    EXPECT_EQ((fs::status(inside_ / made.name).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string to;
        FileErrorKind kind;
    };
    // A refused rename must leave the temporary in place, since each later case and the final
    // successful rename use the same `made.name`.
    for (const Case& c :
         {Case{"folder/page.html", FileErrorKind::exists}, Case{"dangling", FileErrorKind::exists},
          Case{"up/planted.pdf", FileErrorKind::symbolicLink},
          Case{"../planted.pdf", FileErrorKind::invalidPath}}) {
        try {
            folder.renameNoReplace(made.name, c.to);
            ADD_FAILURE() << "renamed to " << c.to;
        } catch (const FileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.to;
        }
    }
    EXPECT_FALSE(fs::exists(top_ / "planted.pdf"));
    EXPECT_FALSE(fs::exists(inside_ / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(inside_ / "dangling"));
    std::ifstream page(inside_ / "folder" / "page.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(page), {}), "page");

    // The new name is free and lies in another folder beneath the root, so the rename goes through
    // and takes the text along.
    folder.renameNoReplace(made.name, "folder/report.pdf");
    std::ifstream report(inside_ / "folder" / "report.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(report), {}), "draft");
    EXPECT_FALSE(fs::exists(inside_ / made.name));

    const std::string left = folder.createTemporaryFile("report.pdf").name;
    EXPECT_NE(left, made.name);
    // The first temporary has been renamed away, so just `left` is counted. The target
    // `report.pdf` need not exist in `inside`; its path gives the folder to sweep and the name to
    // match.
    EXPECT_EQ(removeLeftoverTemporaries(inside_ / "report.pdf"), 1u);
    EXPECT_FALSE(fs::exists(inside_ / left));
    EXPECT_TRUE(fs::exists(inside_ / "folder" / "report.pdf"));
}

TEST_F(ConfinedFolderTest, ListsEntriesAsThemselvesAndTellsFreeSpace) {
    fs::create_symlink("folder", inside_ / "folder-link");
    const ConfinedFolder folder(inside_);
    const std::vector<ConfinedFolder::Entry> entries = folder.list();
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "folder");
    EXPECT_TRUE(S_ISDIR(entries[0].status.st_mode));
    EXPECT_EQ(entries[1].name, "folder-link");
    EXPECT_TRUE(S_ISLNK(entries[1].status.st_mode));
    // Listing reports the link as an entry, but listing through it is refused under the default
    // policy.
    EXPECT_THROW((void)folder.list("folder-link"), FileError);
    // The figure depends on the machine running the test, so it is only required to be above zero.
    EXPECT_GT(folder.availableBytes(), 0u);
}

}  // namespace
}  // namespace corvane::files::confined_test
