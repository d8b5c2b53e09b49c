// Content on the phone without a Mac: the app's local actions on a content root, the clean-up of
// staging entries, and the checks of a URL request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/transport/client_content.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport::phone_content_test {
namespace {

namespace fs = std::filesystem;

// Owns a new directory for one test and deletes it with its contents when the object goes away.
// The constructor throws when no directory can be made, so a test does not run against a path that
// is missing.
class ContentFolder {
  public:
    ContentFolder() {
        // mkdtemp needs the six trailing X characters and overwrites them in place with the chosen
        // suffix, so the template must be a writable string and not a literal.
        std::string name = "/tmp/corvane-phone-content-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ContentFolder() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // which matters because an exception leaving a destructor ends the program. remove_all
        // deletes planted links themselves, not their targets.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Creates the missing parent folders first, so a test can plant a deeply nested file in one call.
// An existing file is truncated, and the temporary stream closes at the end of its statement, so
// the text is written out before the function returns.
void writeText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, because the iterators then yield no
// characters. outsideIntact therefore turns false when the file was removed as well as when it was
// changed.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns success and failure into one comparable string. An exception not derived from
// std::exception passes through to the test framework.
template <typename Work>
std::string failureOf(Work work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

ContentCommand action(std::string name, std::string id = {}) {
    ContentCommand command;
    command.action = std::move(name);
    command.id = std::move(id);
    return command;
}

class LocalContentTest : public ::testing::Test {
  protected:
    // The root is a folder with a name of 64 characters beside "outside", both under the same
    // temporary directory. create_directory makes one level and can rely on folder_ having made
    // the parent.
    LocalContentTest() : root_(folder_.path() / std::string(64, 'a')) {
        fs::create_directory(root_);
        // Outside every root: what a planted link points at must survive every removal.
        writeText(folder_.path() / "outside" / "keep.txt", "keep");
    }
    bool outsideIntact() const {
        return readText(folder_.path() / "outside" / "keep.txt") == "keep";
    }

    // Must stay declared before root_: members are initialised in declaration order, and the path
    // of root_ is built from this one.
    ContentFolder folder_;
    fs::path root_;
};

TEST_F(LocalContentTest,
       DeleteRefusesIdsThatAreNotLowerCaseContentIdsAndRemovesASiteWithoutFollowingLinks) {
    // Three ways to miss the form of 32 lower-case characters: the right length in upper case, one
    // character too few, and a relative path that would lead out of the root.
    for (const std::string& id : {std::string(32, 'A'), std::string(31, 'a'), std::string("../x")})
        EXPECT_EQ(failureOf([&] { localContent(root_, action("delete", id)); }),
                  "Invalid content ID")
            << id;

    const std::string id(32, 'b');
    writeText(root_ / id / "files" / "index.html", "<p>");
    // The link sits inside the site that is about to be deleted. A recursive removal that went
    // through it would take keep.txt along.
    fs::create_directory_symlink(folder_.path() / "outside", root_ / id / "files" / "linked");
    localContent(root_, action("delete", id));
    // symlink_status looks at the entry itself. A plain exists(path) follows links, so a leftover
    // link with a missing target would wrongly count as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / id)));
    EXPECT_TRUE(outsideIntact());
    // Already gone, and a root that does not exist: nothing to do.
    EXPECT_NO_THROW(localContent(root_, action("delete", id)));
    EXPECT_NO_THROW(localContent(folder_.path() / "missing", action("delete", id)));
}

TEST_F(LocalContentTest, PurgeRemovesTheWholeRootAfterWhichHistoryAndListAreEmpty) {
    writeText(root_ / ".history.json",
              R"([{"id":"x","action":"link","title":"t","status":"queued"}])");
    // Besides the history, the root gets a request file, a partial download and a link to a folder
    // outside, so the purge has to clear unlike entries in one go.
    writeText(root_ / ".requests" / "x.json", "{}");
    writeText(root_ / ".download-x.gz", "partial");
    fs::create_directory_symlink(folder_.path() / "outside", root_ / "linked");
    // Shows that the planted history was readable before the purge; without this, the empty
    // history afterwards would prove nothing.
    ASSERT_EQ(localContent(root_, action("history")).history.size(), 1u);

    localContent(root_, action("purge"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
    EXPECT_TRUE(outsideIntact());
    // With the root gone, both queries give empty results instead of failing, and a second purge
    // is accepted too.
    EXPECT_TRUE(localContent(root_, action("history")).history.empty());
    EXPECT_TRUE(localContent(root_, action("list")).items.empty());
    EXPECT_NO_THROW(localContent(root_, action("purge")));
}

TEST_F(LocalContentTest, PurgeOfARootThatIsALinkRemovesTheLinkOnly) {
    // The link has a name of the same length as a real root, so the name gives no reason to treat
    // it differently.
    const fs::path linked = folder_.path() / std::string(64, 'c');
    fs::create_directory_symlink(folder_.path() / "outside", linked);
    localContent(linked, action("purge"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
    EXPECT_TRUE(outsideIntact());
}

TEST_F(LocalContentTest, HistoryReadsTheStoredListAndRefusesWhatIsNotOne) {
    // A missing history file counts as an empty history, unlike a damaged one, which is an error
    // further down.
    EXPECT_TRUE(localContent(root_, action("history")).history.empty());  // none stored yet
    writeText(root_ / ".history.json",
              R"([{"id":"a","action":"show","title":"Site","status":"saved"},)"
              R"({"id":"b","action":"link","title":"L","status":"queued"}])");
    const ContentResult result = localContent(root_, action("history"));
    // An ASSERT, because the lines after it index the vector and would read past its end if
    // entries were missing.
    ASSERT_EQ(result.history.size(), 2u);
    EXPECT_EQ(result.history[0].id, "a");
    EXPECT_EQ(result.history[1].status, "queued");

    // The first text is broken JSON, the second is valid JSON but a single object where a list is
    // needed. Both end in the same sentence.
    for (const std::string& text : {std::string("{"), std::string(R"({"id":"a"})")}) {
        writeText(root_ / ".history.json", text);
        EXPECT_EQ(failureOf([&] { localContent(root_, action("history")); }),
                  "Delivery history unavailable")
            << text;
    }
    // A link in its place is not read through.
    fs::remove(root_ / ".history.json");
    fs::create_symlink(folder_.path() / "outside" / "keep.txt", root_ / ".history.json");
    EXPECT_NE(failureOf([&] { localContent(root_, action("history")); }), "no error");
}

TEST_F(LocalContentTest, UnknownActionsAreRefused) {
    // "Send" shows that a capital letter is enough for an action to be unknown, and the empty name
    // is refused like the others.
    for (const std::string name : {"", "Send", "cancel", "message"})
        EXPECT_EQ(failureOf([&] { localContent(root_, action(name)); }), "Unknown content action")
            << name;
}

TEST_F(LocalContentTest, StagingCleanupRemovesDownloadsAndInstallsButTheKeptOneAndFollowsNoLink) {
    writeText(root_ / ".download-old.gz", "old");
    writeText(root_ / ".download-keep.gz", "keep");
    writeText(root_ / ".install-abc" / "files" / "deep" / "a.txt", "a");
    // Two links test the cleanup at different depths: this one lies inside a staging folder, the
    // next one is itself named like a staging folder. In both cases the link goes and its target
    // stays.
    fs::create_directory_symlink(folder_.path() / "outside", root_ / ".install-abc" / "linked");
    fs::create_directory_symlink(folder_.path() / "outside", root_ / ".install-link");
    // The history and a folder named like a content ID are not staging entries, so they have to be
    // among what is left.
    writeText(root_ / ".history.json", "[]");
    writeText(root_ / (std::string(32, 'd') + "/receipt.json"), "{}");

    cleanupContentStaging(root_, ".download-keep.gz");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_))
        left.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order, so the names are sorted before they
    // are compared with the list, which is written in sorted order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".download-keep.gz", ".history.json",
                                              std::string(32, 'd')}));
    EXPECT_TRUE(outsideIntact());

    // With no name to keep, the download spared by the first call is removed as well.
    cleanupContentStaging(root_, {});
    EXPECT_FALSE(fs::exists(root_ / ".download-keep.gz"));
    EXPECT_NO_THROW(cleanupContentStaging(folder_.path() / "missing", {}));
}

struct URLOpenCase {
    const char* name;
    std::string reply;
    std::string failure;  // empty: accepted
};

TEST(URLOpenCheck, AcceptsOnlyAWellFormedRequestWithinItsExpiryBounds) {
    // A fixed time makes the bounds exact: expiries from 1800000001 (now + 1) to 1800000125 (now +
    // 125) pass, while now itself and now + 126 are refused.
    constexpr std::int64_t now = 1'800'000'000;
    const std::string id(32, 'e');
    // Pastes its arguments into the JSON without escaping. The "\\t" in the control character case
    // therefore reaches the parser as a backslash and a t, which JSON decodes to a tab inside the
    // URL.
    auto reply = [&](std::string requestID, std::string url, std::int64_t expires) {
        return R"({"type":"url-open-next","request":{"id":")" + requestID + R"(","url":")" + url +
               R"(","expiresUnix":)" + std::to_string(expires) + "}}";
    };
    // The two sentences separate two stages: "Invalid URL response" when the reply has the wrong
    // type or shape, "Invalid URL request" when the reply can be read but its id, address or
    // expiry is not acceptable.
    const std::vector<URLOpenCase> cases{
        {"at the upper bound", reply(id, "https://example.com/a b", now + 125), ""},
        {"one second ahead", reply(id, "mailto:someone@example.com", now + 1), ""},
        {"expired now", reply(id, "https://example.com", now), "Invalid URL request"},
        {"too far ahead", reply(id, "https://example.com", now + 126), "Invalid URL request"},
        {"31 characters", reply(std::string(31, 'e'), "https://example.com", now + 60),
         "Invalid URL request"},
        {"33 characters", reply(std::string(33, 'e'), "https://example.com", now + 60),
         "Invalid URL request"},
        {"no scheme", reply(id, "example.com/path", now + 60), "Invalid URL request"},
        {"control character", reply(id, "https://example.com/\\t", now + 60),
         "Invalid URL request"},
        {"another type", R"({"type":"content-next"})", "Invalid URL response"},
        {"no type", R"({"request":null})", "Invalid URL response"},
        {"not JSON", "url-open-next", "Invalid URL response"},
        {"request of the wrong shape", R"({"type":"url-open-next","request":{"id":1}})",
         "Invalid URL response"},
    };
    for (const URLOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure.empty()) {
            const std::optional<URLOpenRequest> request = checkedURLOpen(c.reply, now);
            // Stops the test before the next line would dereference an empty optional.
            ASSERT_TRUE(request.has_value());
            EXPECT_EQ(request->id, id);
        } else {
            EXPECT_EQ(failureOf([&] { checkedURLOpen(c.reply, now); }), c.failure);
        }
    }
    // A reply of the right type without a request means nothing is waiting: the result is empty
    // and no exception is thrown.
    EXPECT_FALSE(checkedURLOpen(R"({"type":"url-open-next"})", now).has_value());
}

}  // namespace
}  // namespace corvane::transport::phone_content_test
