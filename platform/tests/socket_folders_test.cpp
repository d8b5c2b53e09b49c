/*
 * Exercises how a socket's folder is chosen and when a folder is accepted to hold one. The
 * choosing tests build paths of a known length under a temporary folder and compare the result
 * with the preferred, shared or runtime folder. The accepting tests prepare a folder with a given
 * mode, owner or link, then look at what is returned or thrown. Cases that need a folder of
 * another user run only as root, since giving a folder away takes that right.
 */
#include "corvane/platform/socket_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/files.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using TemporaryFolder = testing_support::TemporaryFolder;

// XDG_RUNTIME_DIR set to `value` for the scope, then as it was.
class RuntimeVariable {
  public:
    explicit RuntimeVariable(const std::string& value) {
        // The text is copied before setenv runs, which may overwrite or free what getenv's pointer
        // refers to.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    }
    ~RuntimeVariable() {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

  private:
    // Empty when the variable was unset, which the destructor must tell apart from one set to an
    // empty string: it unsets the first and sets the second back.
    std::optional<std::string> saved_;
};

// `base` with a folder name appended that makes base/…/name exactly `length` bytes.
fs::path folderFor(const fs::path& base, const std::string& name, std::size_t length) {
    // The 2 stands for the two separators. With a base of 20 bytes, a name of 18 and a length of
    // 60, padding is 20, and 20 + 1 + 20 + 1 + 18 = 60. The length must exceed the base, name and
    // separators together, or the unsigned subtraction wraps to a huge count.
    const std::size_t padding = length - base.native().size() - 2 - name.size();
    return base / std::string(padding, 'p');
}

TEST(SocketFolders, APathGoesToItsPreferredFolderWhileItFitsAndToTheSharedOneAfter) {
    TemporaryFolder temp;
    const std::string name = "net.example.socket";
    struct Case {
        std::size_t length;  // of the path in the preferred folder
        bool preferred;
    };
    // 103 and 104 stand on the two sides of the limit, so a check that is one byte off fails in
    // one of them.
    for (const Case c : {Case{60, true}, Case{103, true}, Case{104, false}, Case{250, false}}) {
        SCOPED_TRACE(c.length);
        const fs::path preferred = folderFor(temp.path(), name, c.length);
        ASSERT_EQ((preferred / name).native().size(), c.length);
        EXPECT_EQ(fitsSocketAddress(preferred / name), c.preferred);
        const fs::path chosen = socketFolder(name, preferred);
        EXPECT_EQ(chosen, c.preferred ? preferred : sharedSocketFolder());
        EXPECT_FALSE(fs::exists(preferred)) << "the preferred folder is not made here";
    }
    // The shared folder was made sure of: this user's, private.
    struct stat status {};
    ASSERT_EQ(::lstat(sharedSocketFolder().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(sharedSocketFolder(), fs::path("/tmp/corvane-tmux-" + std::to_string(::getuid())));
}

TEST(SocketFolders, APathThatFitsNowhereNamesItselfAndItsLength) {
    TemporaryFolder temp;
    // The prefix /tmp/corvane-tmux- is 18 bytes, so with a uid of 1000 the shared path comes to 18
    // + 4 + 1 + 90 = 113 bytes, past the 103 that fit.
    const std::string name(90, 'n');  // too long for the shared folder as well
    const fs::path preferred = temp / "run";
    try {
        socketFolder(name, preferred);
        ADD_FAILURE() << "a folder was chosen";
    } catch (const SocketPathTooLong& error) {
        EXPECT_EQ(error.path(), preferred / name);
        EXPECT_EQ(error.length(), (preferred / name).native().size());
        const std::string message = error.what();
        EXPECT_NE(message.find((preferred / name).string()), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(error.length()) + " bytes"), std::string::npos)
            << message;
    }
}

TEST(SocketFolders, TheServicesSocketsFollowTheRuntimeFolderUntilItIsTooLong) {
    TemporaryFolder temp;
    const std::string name = "net.halberk.corvane.service.control";
    struct Case {
        std::string runtime;
        std::string name;
        fs::path expected;
    };
    // The 1 is the separator: a temporary path of 20 bytes gets 59 letters, 20 + 1 + 59 = 80. With
    // /corvane/ and the 35-byte name that makes 80 + 9 + 35 = 124, too long for a socket address.
    const fs::path longRuntime = temp / std::string(80 - temp.path().native().size() - 1, 'r');
    ASSERT_EQ(longRuntime.native().size(), 80u);
    const std::vector<Case> cases{
        {(temp / "run").string(), name, temp / "run/corvane" / name},
        {longRuntime.string(), name, sharedSocketFolder() / name},
        // Fits nowhere: the runtime folder's path, which listening refuses.
        {(temp / "run").string(), std::string(90, 'n'),
         temp / "run/corvane" / std::string(90, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime + " " + c.name);
        RuntimeVariable runtime(c.runtime);
        // Unlike socketFolder, which throws when no folder fits, runtimeSocketPath still returns a
        // path in the last case.
        EXPECT_EQ(runtimeSocketPath(c.name), c.expected);
    }
}

TEST(SocketFolders, ASharedFolderIsTrustedOnlyAsAPrivateFolderOfOurs) {
    TemporaryFolder temp;
    const fs::path made = temp / "made";
    trustSharedFolder(made);
    struct stat status {};
    ASSERT_EQ(::lstat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The second call meets the folder the first one made, so an existing private folder must be
    // accepted as well as a new one.
    EXPECT_NO_THROW(trustSharedFolder(made));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        FileErrorKind kind;
    };
    const std::vector<Case> refused{
        {"readable by others",
         [](const fs::path& path) {
             fs::create_directory(path);
             // An explicit chmod gives the exact mode whatever the umask. The folder is still
             // ours, so foreignOwner here stands for permissions that are too open, not for a
             // different owner.
             ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
         },
         FileErrorKind::foreignOwner},
        {"a link to a private folder of ours",
         [&](const fs::path& path) { fs::create_directory_symlink(made, path); },
         FileErrorKind::symbolicLink},
        {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; },
         FileErrorKind::notFolder},
        {"a missing parent", [](const fs::path&) {}, FileErrorKind::notFound},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the folder name, except for the missing parent: nothing makes
        // "gone", so the folder inside it cannot be made.
        const fs::path folder =
            std::string(c.name) == "a missing parent" ? temp / "gone" / "folder" : temp / c.name;
        c.prepare(folder);
        try {
            trustSharedFolder(folder);
            ADD_FAILURE() << "trusted";
        } catch (const FileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

// A program started with a cleaned environment finds the runtime folder the session manager made
// for this user; a folder of that name that is not plainly this user's private one is not taken.
TEST(SocketFolders, TheRuntimeFolderIsFoundWithoutTheVariableInTheSessionManagersFolder) {
    TemporaryFolder temp;
    struct Case {
        const char* name;
        const char* variable;  // nullptr: unset
        std::function<void(const fs::path&)> prepare;
        bool sessionFolderUsed;
    };
    // Returns a prepare step that fixes the mode with chmod, since the mode create_directory
    // leaves depends on the umask. A failed ASSERT_EQ leaves just the inner lambda; the case loop
    // goes on.
    auto folderWithMode = [](mode_t mode) {
        return [mode](const fs::path& path) {
            fs::create_directory(path);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    std::vector<Case> cases{
        {"the variable set", "/srv/run", folderWithMode(0700), false},
        {"private folder of ours", nullptr, folderWithMode(0700), true},
        {"a relative variable", "run", folderWithMode(0700), true},
        {"readable by others", nullptr, folderWithMode(0755), false},
        {"writable by others", nullptr, folderWithMode(0777), false},
        {"missing", nullptr, [](const fs::path&) {}, false},
        {"a link to a private folder of ours", nullptr,
         [&](const fs::path& path) {
             // The link's target would be accepted by itself, so a result of nullopt shows that
             // the link is what rules it out.
             folderWithMode(0700)(temp / "private");
             fs::create_directory_symlink(temp / "private", path);
         },
         false},
    };
    if (::geteuid() == 0)
        cases.push_back({"a private folder of another user", nullptr,
                         [&](const fs::path& path) {
                             folderWithMode(0700)(path);
                             ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
                         },
                         false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path session = temp / c.name;
        c.prepare(session);
        const std::optional<fs::path> found = userRuntimeFolder(c.variable, session);
        // An absolute variable wins even though its case also has a usable session folder. The
        // relative value "run" counts as unset and falls through to the session folder.
        if (c.variable && c.variable[0] == '/')
            EXPECT_EQ(found, fs::path(c.variable) / "corvane");
        else if (c.sessionFolderUsed)
            EXPECT_EQ(found, session / "corvane");
        else
            EXPECT_EQ(found, std::nullopt);
    }
    EXPECT_EQ(sessionRuntimeFolder(), fs::path("/run/user/" + std::to_string(::getuid())));
}

// A runtime folder, or its Corvane folder, that another user owns or can write to is refused with
// a sentence naming the folder and its owner, and left as it was: the other user could remove the
// service's socket there and put their own in its place.
TEST(SocketFolders, ASocketFolderAnotherUserOwnsOrCanWriteIsRefusedByName) {
    if (::geteuid() != 0) GTEST_SKIP() << "making folders of another user needs root";
    TemporaryFolder temp;
    constexpr uid_t other = 65534;
    const std::string otherName = ownerName(other);
    EXPECT_NE(otherName.find("(uid 65534)"), std::string::npos) << otherName;
    // Mode and owner are set on the last folder of the path only, so a case prepares the runtime
    // folder before the Corvane folder within it.
    auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
        fs::create_directories(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& runtime)> prepare;
        std::string refused;  // the folder named; empty: trusted
        std::string owner;
    };
    const std::vector<Case> cases{
        {"a private runtime folder of ours", [&](const fs::path& r) { folder(r, 0700, 0); }, "",
         ""},
        {"a shared sticky folder, the Corvane folder still to make",
         [&](const fs::path& r) { folder(r, 01777, 0); }, "", ""},
        {"a shared sticky folder where another user made the Corvane folder first",
         [&](const fs::path& r) {
             // In a sticky folder others cannot remove or rename an entry that is ours, but they
             // can make the name first. That is the difference between this case, which is
             // refused, and the one before.
             folder(r, 01777, 0);
             folder(r / "corvane", 0777, other);
         },
         "corvane", "belongs to " + otherName},
        {"a private Corvane folder of another user",
         [&](const fs::path& r) {
             folder(r, 0700, 0);
             folder(r / "corvane", 0700, other);
         },
         "corvane", "belongs to " + otherName},
        {"a Corvane folder of ours that others can write to",
         [&](const fs::path& r) {
             folder(r, 0700, 0);
             folder(r / "corvane", 0777, 0);
         },
         "corvane", "(owned by " + ownerName(0) + ")"},
        {"a runtime folder of another user", [&](const fs::path& r) { folder(r, 0755, other); },
         ".", "belongs to " + otherName},
        {"a runtime folder others can write to without the sticky bit",
         [&](const fs::path& r) { folder(r, 0777, 0); }, ".", "(owned by " + ownerName(0) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path runtime = temp / c.name;
        c.prepare(runtime);
        const fs::path corvane = runtime / "corvane";
        struct stat before {};
        // When the Corvane folder is not there yet, "before" holds nothing to compare; "existed"
        // then lets the refusal branch check that none was made.
        const bool existed = ::lstat(corvane.c_str(), &before) == 0;
        try {
            trustSocketFolder(corvane);
            EXPECT_TRUE(c.refused.empty()) << "trusted";
            struct stat made {};
            // Neither accepted case makes the Corvane folder, so finding it here shows that
            // trustSocketFolder made it, private to the running user.
            ASSERT_EQ(::lstat(corvane.c_str(), &made), 0);
            EXPECT_EQ(made.st_mode & 07777, 0700u);
            EXPECT_EQ(made.st_uid, ::geteuid());
        } catch (const FileError& error) {
            ASSERT_FALSE(c.refused.empty()) << error.what();
            EXPECT_EQ(error.kind(), FileErrorKind::foreignOwner);
            const std::string named = (c.refused == "." ? runtime : corvane).string();
            const std::string sentence = error.what();
            // The space after the path matters: without it, a runtime folder's path would also
            // match as the start of its Corvane folder's path.
            EXPECT_NE(sentence.find("folder " + named + " "), std::string::npos) << sentence;
            EXPECT_NE(sentence.find(c.owner), std::string::npos) << sentence;
            struct stat after {};
            EXPECT_EQ(::lstat(corvane.c_str(), &after) == 0, existed);
            if (existed) {
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(after.st_uid, before.st_uid);
            }
        }
    }
}

}  // namespace
}  // namespace corvane::files
