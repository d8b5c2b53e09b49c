/*
 * Exercises packing a folder or file into a gzip archive with a receipt, then validating,
 * installing, reading and listing such bundles on a real file system. The helpers at the top build
 * archives and manifests independently of the packer, so installs can be tested with inputs the
 * packer would not produce. The fixture gives a test its own folder tree and points TMPDIR into
 * it, which lets tests check that a refused pack or install leaves no archive or staging folder
 * behind. Most refusals are table cases: one change is made to an otherwise good input and the
 * exact error sentence is compared. Install tests go through the quota over sibling roots, so the
 * folder layout made in SetUp matters to their results.
 */
#include "corvane/transport/content_bundles.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport::bundle_test {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so tests can name nested paths directly. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before the
// caller goes on.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The failure sentence of `work`, or "" when it succeeds.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
        return {};
    } catch (const Error& error) {
        // Only the transport's Error becomes a sentence; an exception of another type passes
        // through and fails the test.
        return error.what();
    }
}

// The output of a shell command and whether it exited 0.
std::pair<std::string, bool> shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {{}, false};
    std::string out;
    char buffer[4096];
    // The pipe is drained until end of file before pclose, so a command with more than one buffer
    // of output cannot block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose gives the wait status, which is 0 only for a normal exit with code 0. For a pipeline
    // that is the status of its last command.
    return {out, ::pclose(pipe) == 0};
}

// gzip of `text` at the default level, as one stream.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of the zlib
    // wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit on the compressed size, so the single deflate call with
    // Z_FINISH below has room to complete the stream.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was made for the worst case; this cuts it to the bytes deflate really wrote.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string hexOf(const std::string& text) {
    return sha256Hex(asBytes(text));
}

// Gives a bundle id of the right length, valid when the character is a digit or a lower-case
// letter from a to f.
std::string idOf(char digit) {
    return std::string(32, digit);
}

// A valid manifest of the given files (path and contents) whose archive is `archive`.
ContentReceipt manifestOf(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& archive, const std::string& id = idOf('1')) {
    // Sizes and digests are taken from the texts given, and the archive's from the archive given,
    // without checking that one decompresses to the other. That lets a test pair a correct archive
    // digest with the wrong contents.
    ContentReceipt receipt;
    receipt.id = id;
    receipt.title = "Site";
    // The first file becomes the entry, so the list must not be empty.
    receipt.entry = files.front().first;
    for (const auto& [path, text] : files) {
        receipt.files.push_back({path, static_cast<std::int64_t>(text.size()), hexOf(text)});
        receipt.bytes += static_cast<std::int64_t>(text.size());
    }
    receipt.gzipBytes = static_cast<std::int64_t>(archive.size());
    receipt.gzipSHA256 = hexOf(archive);
    // A fixed time keeps receipts repeatable; two made here tie on age unless a test changes one.
    receipt.created = 1700000000;
    return receipt;
}

// Builds a throwaway tree for each test: a source folder to pack, a private temporary folder, and
// a root inside a parent folder that can hold sibling roots. The process-wide TMPDIR and the
// packing hook are changed during a test and put back in TearDown.
class ContentBundlesTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string name = "/tmp/corvane-bundles-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the name holds the real folder
        // afterwards.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        top_ = name;
        source_ = top_ / "site";
        temporary_ = top_ / "tmp";
        roots_ = top_ / "roots";
        // The 64-character name matters: the quota counts sites in sibling folders named this way,
        // but not those in a folder such as "not-a-root".
        root_ = roots_ / std::string(64, 'a');
        fs::create_directories(source_);
        fs::create_directories(temporary_);
        fs::create_directories(root_);
        // The old value is copied before it is overwritten, because the pointer from getenv may
        // not survive setenv.
        if (const char* previous = std::getenv("TMPDIR")) previousTemporary_ = previous;
        ::setenv("TMPDIR", temporary_.c_str(), 1);
    }
    void TearDown() override {
        // A hook set by a test captures that test's local variables by reference, so it must not
        // outlive the test.
        setContentPackingHookForTesting({});
        if (previousTemporary_)
            ::setenv("TMPDIR", previousTemporary_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    // Every file the packer left in the temporary folder.
    std::vector<std::string> leftInTemporary() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary_))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Every staging folder left in the root.
    std::vector<std::string> stagingLeft() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".install-")) names.push_back(name);
        }
        return names;
    }

    // Installs `text` files as bundle `id` into `root`, with an archive made here.
    void install(const fs::path& root,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& id) {
        // The archive is one stream of all contents back to back, with no names or separators, so
        // the order here must be the order of the files in the manifest.
        std::string all;
        for (const auto& file : files)
            all += file.second;
        const std::string archive = gzipped(all);
        // The id in the name keeps archives of different bundles apart within one test.
        const fs::path path = top_ / ("archive-" + id + ".gz");
        writeText(path, archive);
        installContent(root, path, manifestOf(files, archive, id));
    }

    // A saved site written straight into a root: its receipt only, claiming `bytes` bytes.
    void plantSavedSite(const fs::path& root, const std::string& id, std::int64_t bytes) {
        // The text "gz" stands in for an archive; only its length and digest reach the receipt,
        // which is enough for code that reads receipts alone.
        ContentReceipt receipt = manifestOf({{"index.html", ""}}, "gz", id);
        // The size is set on the file and on the total alike, since validation refuses a receipt
        // whose sizes do not add up.
        receipt.files[0].bytes = bytes;
        receipt.bytes = bytes;
        writeText(root / id / "receipt.json", json::encode(receipt));
    }

    fs::path top_;
    fs::path source_;
    // TMPDIR while a test runs, so whatever is found here after a pack came from that pack.
    fs::path temporary_;
    fs::path roots_;
    fs::path root_;
    // Empty when TMPDIR was not set at all, in which case TearDown removes the variable rather
    // than setting it to an empty string.
    std::optional<std::string> previousTemporary_;
};

TEST(ContentPathTest, AcceptsOnlyPlainRelativePaths) {
    struct Case {
        std::string path;
        bool valid;
    };
    // The length limit counts bytes: 1024 pass and 1025 fail. A leading dot is fine, but a segment
    // that is just "." or ".." is not. The case with a zero byte passes its length explicitly, as
    // the text would otherwise end after "a". Bytes above 0x7f are accepted as valid UTF-8
    // letters, but not as a control character or as a lone 0xff.
    const std::vector<Case> cases = {
        {"index.html", true},
        {"assets/app.js", true},
        {".well-known/x", true},
        {"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.html", true},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {"", false},
        {"a:b", false},
        {"100%.html", false},
        {"a?b", false},
        {"a#b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},  // U+0085
        {"bad\xff", false},
        {"/index.html", false},
        {"folder/", false},
        {"a//b", false},
        {"./a", false},
        {"a/../b", false},
        {"..", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validContentPath(c.path), c.valid) << c.path;
}

// Each case breaks a copy of a good manifest and expects the sentence of the check that should
// catch it first. Some changes break several rules at once, which pins the order of the checks.
TEST(ContentValidationTest, NamesTheFirstFaultOfAManifest) {
    const std::string archive = gzipped("<h1>Hi</h1>");
    const ContentReceipt good = manifestOf({{"index.html", "<h1>Hi</h1>"}}, archive);
    struct Case {
        std::string name;
        std::function<void(ContentReceipt&)> change;
        std::string_view sentence;  // empty: valid
    };
    const std::string hash = hexOf("x");
    // Clearing the files also leaves the entry unlisted, and 1001 copies of one file also repeat a
    // path, yet both expect the general manifest sentence. So the checks on the manifest as a
    // whole come before those on single files, and the sizes and entry come last. The archive case
    // is 51 MiB plus one byte: 51 * 1048576 + 1 = 53477377.
    const std::vector<Case> cases = {
        {"as made", [](ContentReceipt&) {}, ""},
        {"upper-case digests",
         [](ContentReceipt& r) {
             for (char& c : r.gzipSHA256)
                 c = static_cast<char>(std::toupper(c));
             for (char& c : r.files[0].sha256)
                 c = static_cast<char>(std::toupper(c));
         },
         ""},
        {"upper-case id", [](ContentReceipt& r) { r.id = std::string(32, 'A'); },
         errInvalidContentManifest},
        {"bad entry", [](ContentReceipt& r) { r.entry = "a:b"; }, errInvalidContentManifest},
        {"empty title", [](ContentReceipt& r) { r.title.clear(); }, errInvalidContentManifest},
        {"201-byte title", [](ContentReceipt& r) { r.title = std::string(201, 't'); },
         errInvalidContentManifest},
        {"no files", [](ContentReceipt& r) { r.files.clear(); }, errInvalidContentManifest},
        {"1001 files", [&](ContentReceipt& r) { r.files.resize(1001, r.files[0]); },
         errInvalidContentManifest},
        {"empty archive", [](ContentReceipt& r) { r.gzipBytes = 0; }, errInvalidContentManifest},
        {"archive over 51 MiB", [](ContentReceipt& r) { r.gzipBytes = 53477377; },
         errInvalidContentManifest},
        {"manifest over 384 KiB",
         [&](ContentReceipt& r) {
             // The file count stays at the permitted 1000 and each path is about 400 bytes, well
             // under the path limit, so only the encoded size is at fault. Path and digest alone
             // take over 460 bytes a file, or more than 460000 in all, against 384 * 1024 =
             // 393216.
             r.files.clear();
             for (int i = 0; i < 1000; ++i)
                 r.files.push_back({std::to_string(i) + std::string(400, 'p'), 0, hash});
             // The entry and total are brought back in line with the new files, so they add no
             // second fault.
             r.entry = r.files[0].path;
             r.bytes = 0;
         },
         errContentManifestTooLarge},
        {"file path breaks the rule",
         [&](ContentReceipt& r) {
             r.files.push_back({"a%b", 0, hash});
         },
         errInvalidContentFile},
        {"paths differ only in case",
         [&](ContentReceipt& r) {
             // Collides with index.html from the good manifest. Sites differing this way could not
             // be unpacked on a file system that ignores case.
             r.files.push_back({"INDEX.HTML", 0, hash});
         },
         errInvalidContentFile},
        {"non-ASCII paths differ only in case",
         [&](ContentReceipt& r) {
             // These are the lower-case and upper-case forms of one accented word, so comparing
             // only ASCII letters without case would miss the clash.
             r.files.push_back({"\xc3\xa9t\xc3\xa9", 0, hash});
             r.files.push_back({"\xc3\x89T\xc3\x89", 0, hash});
         },
         errInvalidContentFile},
        {"negative size", [](ContentReceipt& r) { r.files[0].bytes = -1; }, errInvalidContentFile},
        {"file over 50 MiB", [](ContentReceipt& r) { r.files[0].bytes = 52428801; },
         errInvalidContentFile},
        {"short digest", [](ContentReceipt& r) { r.files[0].sha256.pop_back(); },
         errInvalidContentFile},
        {"digest not hexadecimal", [](ContentReceipt& r) { r.files[0].sha256[0] = 'g'; },
         errInvalidContentFile},
        {"entry not among the files", [](ContentReceipt& r) { r.entry = "other.html"; },
         errInvalidContentSizeOrEntry},
        {"entry differs in case", [](ContentReceipt& r) { r.entry = "Index.html"; },
         errInvalidContentSizeOrEntry},
        {"sizes do not add up", [](ContentReceipt& r) { r.bytes += 1; },
         errInvalidContentSizeOrEntry},
        {"sum over 50 MiB",
         [&](ContentReceipt& r) {
             // The first file is exactly 50 MiB, which is allowed for one file. One more byte
             // brings the sum to 52428801, and the stated total agrees, so only the limit on the
             // sum is broken.
             r.files[0].bytes = 52428800;
             r.files.push_back({"b", 1, hash});
             r.bytes = 52428801;
         },
         errInvalidContentSizeOrEntry},
        {"bad archive digest", [](ContentReceipt& r) { r.gzipSHA256 = "00"; },
         errInvalidContentSizeOrEntry},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        ContentReceipt receipt = good;
        c.change(receipt);
        EXPECT_EQ(failureOf([&] { validateContent(receipt); }), c.sentence) << c.name;
    }
}

TEST_F(ContentBundlesTest, PacksAFolderIntoOneGzipStreamOfItsFilesInPathOrder) {
    writeText(source_ / "index.html", "<h1>Report</h1>");
    writeText(source_ / "assets" / "app.js", "console.log(1)");
    writeText(source_ / "empty.txt", "");
    writeText(source_ / "b.bin", std::string(300000, 'b'));  // more than one chunk
    const PreparedContent prepared = prepareContent(source_.string(), "", "");
    const ContentReceipt& receipt = prepared.receipt;
    EXPECT_TRUE(validContentID(receipt.id));
    EXPECT_EQ(receipt.entry, "index.html");
    // With no title given, the name of the source folder is used.
    EXPECT_EQ(receipt.title, "site");
    EXPECT_GT(receipt.created, 1700000000);
    std::vector<std::string> paths;
    for (const ContentFile& file : receipt.files)
        paths.push_back(file.path);
    // Files are sorted by their whole relative path, not in the order they were written or found
    // on disk.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"assets/app.js", "b.bin", "empty.txt", "index.html"}));
    EXPECT_EQ(receipt.bytes, 15 + 14 + 300000);

    const fs::path archive = prepared.archive;
    EXPECT_EQ(archive.parent_path(), temporary_);
    EXPECT_TRUE(archive.filename().string().starts_with("corvane-content-"));
    EXPECT_EQ(archive.extension(), ".gz");
    // The archive holds the user's files in a shared kind of folder, so only the owner may read or
    // write it.
    EXPECT_EQ((fs::status(archive).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(archive)), receipt.gzipBytes);
    EXPECT_EQ(hexOf(readText(archive)), receipt.gzipSHA256);

    // The system's gzip accepts it, and its bytes cut by the counts are each file.
    EXPECT_TRUE(shell("gzip -t '" + archive.string() + "'").second);
    std::int64_t offset = 0;
    for (const ContentFile& file : receipt.files) {
        // tail counts bytes from 1, hence the added one. The first file takes 14 bytes from offset
        // 0, so b.bin is read with "tail -c +15" and "head -c 300000". An empty file yields the
        // digest of no bytes.
        const auto [sum, ok] =
            shell("zcat '" + archive.string() + "' | tail -c +" + std::to_string(offset + 1) +
                  " | head -c " + std::to_string(file.bytes) + " | sha256sum");
        // The status is that of sha256sum, so tail or zcat being cut off early by head does not
        // count as a failure.
        ASSERT_TRUE(ok);
        // sha256sum prints the 64 digits and then a name, which is dropped.
        EXPECT_EQ(sum.substr(0, 64), file.sha256) << file.path;
        offset += file.bytes;
    }
    // The archive belongs to the caller once prepareContent returns.
    fs::remove(archive);
}

TEST_F(ContentBundlesTest, PacksASingleFileAsAOneFileSiteNamedByIt) {
    writeText(source_ / "report.html", "<p>r</p>");
    writeText(source_ / "other.html", "not packed");
    const PreparedContent prepared = prepareContent((source_ / "report.html").string(), "", "");
    ASSERT_EQ(prepared.receipt.files.size(), 1u);
    EXPECT_EQ(prepared.receipt.files[0].path, "report.html");
    EXPECT_EQ(prepared.receipt.entry, "report.html");
    EXPECT_EQ(prepared.receipt.title, "report.html");
    EXPECT_EQ(prepared.receipt.bytes, 8);
    fs::remove(prepared.archive);

    // A trailing slash on a real folder is accepted. This folder has no index.html, so the pack
    // works only because an entry is named.
    const PreparedContent titled = prepareContent(source_.string() + "/", "other.html", "Mine");
    EXPECT_EQ(titled.receipt.title, "Mine");
    EXPECT_EQ(titled.receipt.entry, "other.html");
    fs::remove(titled.archive);
}

TEST_F(ContentBundlesTest, PacksAThousandFilesAndNoMore) {
    writeText(source_ / "index.html", "i");
    // index.html is already one file, so the loop adds 999 to reach exactly 1000.
    for (int i = 1; i < 1000; ++i)
        writeText(source_ / "pages" / (std::to_string(i) + ".html"), "p");
    const PreparedContent prepared = prepareContent(source_.string(), "", "");
    EXPECT_EQ(prepared.receipt.files.size(), 1000u);
    fs::remove(prepared.archive);

    // This is file 1001.
    writeText(source_ / "pages" / "1000.html", "p");
    EXPECT_EQ(failureOf([&] { (void)prepareContent(source_.string(), "", ""); }),
              errContentTooManyFiles);
    EXPECT_TRUE(leftInTemporary().empty());
}

TEST_F(ContentBundlesTest, RefusesSourcesItCannotPackAndLeavesNoArchive) {
    struct Case {
        std::string name;
        std::function<std::string()> prepare;  // makes the source, gives its path
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { return (top_ / "missing").string(); }, errContentSourceMissing},
        {"a link",
         [&] {
             fs::create_symlink(source_, top_ / "link");
             return (top_ / "link").string();
         },
         errContentSymbolicLink},
        {"a link given with a trailing slash",
         [&] {
             // With a trailing slash the system resolves the link, so asking about this path as
             // given would report an ordinary folder. The link has to be noticed despite the
             // slash.
             fs::create_symlink(source_, top_ / "link");
             return (top_ / "link").string() + "/";
         },
         errContentSymbolicLink},
        {"a link inside",
         [&] {
             // The link points to a good file within the same folder, which shows that links are
             // refused wherever they lead.
             writeText(source_ / "index.html", "i");
             fs::create_symlink("index.html", source_ / "alias.html");
             return source_.string();
         },
         errContentSymbolicLink},
        {"a pipe inside",
         [&] {
             // Opening a pipe for reading normally waits for a writer, so a packer that opened it
             // before checking its kind could hang here.
             writeText(source_ / "index.html", "i");
             ::mkfifo((source_ / "pipe").c_str(), 0600);
             return source_.string();
         },
         errContentNotRegularFile},
        {"a pipe",
         [&] {
             ::mkfifo((top_ / "pipe").c_str(), 0600);
             return (top_ / "pipe").string();
         },
         errContentSourceKind},
        {"no index.html",
         [&] {
             // The default entry is index.html, so a folder without it fails on the entry.
             writeText(source_ / "home.html", "h");
             return source_.string();
         },
         errInvalidContentSizeOrEntry},
        {"names differing in case",
         [&] {
             writeText(source_ / "index.html", "i");
             // This needs a file system that keeps "A" and "a" apart, as Linux ones usually do.
             writeText(source_ / "A", "1");
             writeText(source_ / "a", "2");
             return source_.string();
         },
         errContentPathsCollide},
        {"a name with a colon",
         [&] {
             writeText(source_ / "index.html", "i");
             // The name breaks the path rule rather than clashing with another, but both faults
             // share one sentence.
             writeText(source_ / "a:b", "1");
             return source_.string();
         },
         errContentPathsCollide},
        {"over 50 MiB",
         [&] {
             // Each file is about 25 MiB and allowed alone; together they make 26214400 + 26214401
             // = 52428801 bytes, one over the limit.
             writeText(source_ / "index.html", std::string(26214400, 'a'));
             writeText(source_ / "more.bin", std::string(26214401, 'b'));
             return source_.string();
         },
         errContentSiteTooLarge},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Cases reuse the same names, and creating a link or pipe over an old one would fail, so
        // everything is removed first. The error_code form accepts names that do not exist.
        fs::remove_all(source_, ignored);
        fs::remove(top_ / "link", ignored);
        fs::remove(top_ / "pipe", ignored);
        fs::create_directories(source_);
        const std::string source = c.prepare();
        EXPECT_EQ(failureOf([&] { (void)prepareContent(source, "", ""); }), c.sentence) << c.name;
        EXPECT_TRUE(leftInTemporary().empty()) << c.name;
    }
}

// The source passes the first look and is then altered by the hook, between listing and reading.
// index.html sorts before z.html, so packing is already under way when the change happens.
TEST_F(ContentBundlesTest, ASourceChangedWhilePackingIsRefused) {
    writeText(source_ / "index.html", "i");
    writeText(source_ / "z.html", "z");
    // Lies outside the source folder; a packer that followed the swapped link would put its
    // contents in the bundle.
    writeText(top_ / "secret.txt", "secret");
    struct Case {
        std::string name;
        std::function<void()> change;  // run as z.html is about to be packed
    };
    const std::vector<Case> cases = {
        {"a link swapped in",
         [&] {
             fs::remove(source_ / "z.html");
             fs::create_symlink(top_ / "secret.txt", source_ / "z.html");
         }},
        {"a folder swapped in",
         [&] {
             fs::remove(source_ / "z.html");
             fs::create_directory(source_ / "z.html");
         }},
        {"removed", [&] { fs::remove(source_ / "z.html"); }},
    };
    for (const Case& c : cases) {
        // The hook is called with each file's relative path; acting only on z.html leaves the
        // earlier file intact.
        setContentPackingHookForTesting([&](const std::string& path) {
            if (path == "z.html") c.change();
        });
        EXPECT_EQ(failureOf([&] { (void)prepareContent(source_.string(), "", ""); }),
                  errContentSourceChanged)
            << c.name;
        EXPECT_TRUE(leftInTemporary().empty()) << c.name;
        std::error_code ignored;
        // Works for whatever the case left behind: a link is removed without touching its target,
        // a folder is removed, and a missing name is no error.
        fs::remove_all(source_ / "z.html", ignored);
        writeText(source_ / "z.html", "z");
    }
}

TEST_F(ContentBundlesTest, InstallsAPackedBundleAndReadsItBack) {
    writeText(source_ / "index.html", "<h1>Hi</h1>");
    writeText(source_ / "css" / "deep" / "site.css", "body{}");
    writeText(source_ / "empty", "");
    const PreparedContent prepared = prepareContent(source_.string(), "", "");
    installContent(root_, prepared.archive, prepared.receipt);

    const fs::path site = root_ / prepared.receipt.id;
    EXPECT_EQ(readText(site / "files" / "index.html"), "<h1>Hi</h1>");
    EXPECT_EQ(readText(site / "files" / "css" / "deep" / "site.css"), "body{}");
    EXPECT_TRUE(fs::is_regular_file(site / "files" / "empty"));
    // The stored receipt is byte for byte the encoded one, which is what makes reading it back
    // give an equal value.
    EXPECT_EQ(readText(site / "receipt.json"), json::encode(prepared.receipt));
    EXPECT_EQ((fs::status(site / "files" / "css").permissions() & fs::perms::all),
              fs::perms::owner_all);
    EXPECT_EQ((fs::status(site / "receipt.json").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readContent(root_, prepared.receipt.id), prepared.receipt);
    EXPECT_EQ(listContent(root_), std::vector<ContentReceipt>{prepared.receipt});
    EXPECT_TRUE(stagingLeft().empty());

    // The same bundle again writes nothing; another bundle of its id collides.
    struct stat before {};
    ASSERT_EQ(::stat((site / "receipt.json").c_str(), &before), 0);
    // The first install left the archive in place, so it can be used again here.
    installContent(root_, prepared.archive, prepared.receipt);
    struct stat after {};
    ASSERT_EQ(::stat((site / "receipt.json").c_str(), &after), 0);
    // A receipt replaced by a new file would have another inode, and one rewritten in place would
    // normally have a new modification time, so the two checks cover both ways of writing.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // The id is the same but the contents differ, so this must fail and leave the first site's
    // files as they were.
    EXPECT_EQ(failureOf([&] {
                  install(root_, {{"index.html", "other"}}, prepared.receipt.id);
              }),
              errContentIDCollision);
    EXPECT_EQ(readText(site / "files" / "index.html"), "<h1>Hi</h1>");
    EXPECT_TRUE(stagingLeft().empty());
    fs::remove(prepared.archive);
}

TEST_F(ContentBundlesTest, RefusesArchivesThatDoNotMatchTheirManifest) {
    const std::vector<std::pair<std::string, std::string>> files = {{"index.html", "<h1>Hi</h1>"},
                                                                    {"a.txt", "aaaa"}};
    const std::string contents = "<h1>Hi</h1>aaaa";
    const std::string archive = gzipped(contents);
    struct Case {
        std::string name;
        std::string archive;                          // the file installed
        std::function<void(ContentReceipt&)> change;  // of the manifest of that file
        std::string_view sentence;
    };
    // Validation accepts upper-case digests, but installing compares them letter for letter with
    // the computed ones, so these cases pass the first and fail the second.
    const auto upper = [](std::string& text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(c));
    };
    // The cases follow the stages of an install: size and digest of the archive, then each file's
    // bytes, then the end of the stream. Dropping the first of the 15 content bytes shifts them
    // all, so a file digest fails. The damaged trailer replaces the gzip length field, which is
    // checked only after all contents came out right, so it is reported like extra data.
    const std::vector<Case> cases = {
        {"upper-case file digest", archive, [&](ContentReceipt& r) { upper(r.files[1].sha256); },
         errContentVerificationFailed},
        {"upper-case archive digest", archive, [&](ContentReceipt& r) { upper(r.gzipSHA256); },
         errContentDownloadMismatch},
        {"one byte longer than gzipBytes", archive + "x",
         [&](ContentReceipt& r) {
             // manifestOf counted the added "x". Taking one off and using the digest of the real
             // archive makes the manifest describe the good archive, while the file on disk has
             // one byte more.
             r.gzipBytes -= 1;
             r.gzipSHA256 = hexOf(archive);
         },
         errContentDownloadMismatch},
        {"one byte shorter than gzipBytes", archive.substr(0, archive.size() - 1),
         [&](ContentReceipt& r) { r.gzipBytes += 1; }, errContentDownloadMismatch},
        {"bytes after the gzip end",
         archive + std::string(3, '\0'),
         {},
         errContentArchiveExtraData},
        {"a second gzip stream", archive + gzipped("x"), {}, errContentArchiveExtraData},
        {"more content than the files", gzipped(contents + "!"), {}, errContentArchiveExtraData},
        {"less content than the files",
         gzipped(contents.substr(1)),
         {},
         errContentVerificationFailed},
        {"a wrong file", gzipped("<h1>Ho</h1>aaaa"), {}, errContentVerificationFailed},
        {"a damaged trailer",
         archive.substr(0, archive.size() - 4) + "\xff\xff\xff\xff",
         {},
         errContentArchiveExtraData},
    };
    for (const Case& c : cases) {
        const fs::path path = top_ / "download.gz";
        writeText(path, c.archive);
        // The archive's size and digest are taken from this case's archive, even a damaged one, so
        // the install gets past that check and reaches the later stages unless the case alters
        // them.
        ContentReceipt receipt = manifestOf(files, c.archive);
        if (c.change) c.change(receipt);
        // Proves that the manifest itself is acceptable, so the failure below comes from comparing
        // it with the archive.
        ASSERT_EQ(failureOf([&] { validateContent(receipt); }), "") << c.name;
        EXPECT_EQ(failureOf([&] { installContent(root_, path, receipt); }), c.sentence) << c.name;
        EXPECT_TRUE(stagingLeft().empty()) << c.name;
        EXPECT_FALSE(fs::exists(root_ / receipt.id)) << c.name;
    }
    // Not gzip at all: the decompressor's own error.
    writeText(top_ / "plain", "plain text");
    // Size and digest match the plain text, so the data is handed to the decompressor before
    // anything fails.
    const ContentReceipt plain = manifestOf({{"index.html", "plain text"}}, "plain text");
    const std::string notGzip = failureOf([&] { installContent(root_, top_ / "plain", plain); });
    EXPECT_FALSE(notGzip.empty());
    EXPECT_NE(notGzip, errContentVerificationFailed);
    EXPECT_TRUE(stagingLeft().empty());
}

TEST_F(ContentBundlesTest, QuotaCountsSitesAndBytesOverAllSiblingRoots) {
    const fs::path sibling = roots_ / std::string(64, 'b');
    const fs::path notARoot = roots_ / "not-a-root";
    // 99 sites: some here, most in a sibling root; sites in other folders do not count.
    for (int i = 0; i < 99; ++i) {
        // Room for 32 digits and the ending zero. The ids run from 1 to 99 in hexadecimal, padded
        // with zeros, so none repeats or meets the letter ids used below.
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        plantSavedSite(i < 10 ? root_ : sibling, id, 1);
    }
    // If these five were counted, the total would be 104 and the next install would be refused.
    for (int i = 0; i < 5; ++i)
        plantSavedSite(notARoot, idOf(static_cast<char>('a' + i)), 1);
    // This is site 100, the last one that fits: 10 here and 89 in the sibling came before it.
    install(root_, {{"index.html", "one more"}}, idOf('e'));
    EXPECT_TRUE(fs::exists(root_ / idOf('e') / "receipt.json"));
    EXPECT_EQ(failureOf([&] {
                  install(root_, {{"index.html", "too many"}}, idOf('f'));
              }),
              errSavedContentFull);
    EXPECT_FALSE(fs::exists(root_ / idOf('f')));

    // Five full-size sites leave no room for a single byte.
    fs::remove_all(root_);
    fs::remove_all(sibling);
    fs::create_directories(root_);
    // Two sites here and three in the sibling claim 5 * 52428800 = 262144000 bytes, with only
    // receipts on disk, so the quota is worked out from what receipts state.
    for (int i = 0; i < 5; ++i)
        plantSavedSite(i < 2 ? root_ : sibling, idOf(static_cast<char>('a' + i)), 52428800);
    EXPECT_EQ(failureOf([&] {
                  install(root_, {{"index.html", "1"}}, idOf('f'));
              }),
              errSavedContentFull);
    EXPECT_TRUE(stagingLeft().empty());
    // An empty site adds no bytes, so reaching the byte limit exactly is allowed.
    EXPECT_EQ(failureOf([&] { install(root_, {{"index.html", ""}}, idOf('f')); }), "");
}

TEST_F(ContentBundlesTest, ListsSavedSitesNewestFirstAndSkipsTransferFiles) {
    // A root that does not exist yet counts as having no sites, not as an error.
    EXPECT_TRUE(listContent(top_ / "missing").empty());
    install(root_, {{"index.html", "old"}}, idOf('1'));
    install(root_, {{"index.html", "new"}}, idOf('2'));
    ContentReceipt newer = readContent(root_, idOf('2'));
    // Both receipts carry the same fixed time, so one is moved 60 seconds later to make the order
    // certain.
    newer.created += 60;
    writeText(root_ / idOf('2') / "receipt.json", json::encode(newer));
    fs::create_directories(root_ / ".install-abc");
    fs::create_directories(root_ / ".requests");
    writeText(root_ / (".download-" + idOf('3') + ".gz"), "partial");
    writeText(root_ / ".history.json", "[]");
    fs::create_directories(root_ / "not-an-id");

    const std::vector<ContentReceipt> listed = listContent(root_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, idOf('2'));
    EXPECT_EQ(listed[1].id, idOf('1'));

    // One damaged site fails the whole listing, and so every install beside it.
    writeText(root_ / idOf('1') / "receipt.json", "{");
    EXPECT_EQ(failureOf([&] { (void)listContent(root_); }), errInvalidSavedContent);
    EXPECT_EQ(failureOf([&] {
                  install(root_, {{"index.html", "x"}}, idOf('4'));
              }),
              errInvalidSavedContent);
}

TEST_F(ContentBundlesTest, ReadsOnlyAWellFormedReceiptOfItsOwnFolder) {
    install(root_, {{"index.html", "site"}}, idOf('1'));
    const fs::path receiptPath = root_ / idOf('1') / "receipt.json";
    const std::string saved = readText(receiptPath);
    // A good copy outside the root, so the case that links to it can fail only because of the
    // link.
    writeText(top_ / "elsewhere.json", saved);
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string id;
        std::string_view sentence;
    };
    ContentReceipt otherID = json::decode<ContentReceipt>(saved);
    // Still a valid receipt; the only fault is that its id differs from the name of the folder
    // holding it.
    otherID.id = idOf('2');
    ContentReceipt padded = json::decode<ContentReceipt>(saved);
    padded.title = std::string(200, 't');
    // Each later case leaves one obstacle. The added 524288 spaces are legal after a JSON value,
    // so that receipt fails on size alone. The one holding just an id decodes but is not a valid
    // manifest, and so gets the manifest's sentence instead of the one for damaged saved content.
    const std::vector<Case> cases = {
        {"as saved", [] {}, idOf('1'), ""},
        {"upper-case id", [] {}, std::string(32, 'A'), errInvalidContentID},
        {"short id", [] {}, "abc", errInvalidContentID},
        {"not saved", [] {}, idOf('9'), errSavedContentNotFound},
        {"receipt is a link",
         [&] {
             fs::remove(receiptPath);
             fs::create_symlink(top_ / "elsewhere.json", receiptPath);
         },
         idOf('1'), errSavedContentNotFound},
        {"site folder is a link",
         [&] {
             // The site stays complete at its new place, so it is refused for being reached
             // through a link.
             fs::rename(root_ / idOf('1'), top_ / "moved");
             fs::create_symlink(top_ / "moved", root_ / idOf('1'));
         },
         idOf('1'), errSavedContentNotFound},
        {"not JSON", [&] { writeText(receiptPath, "{"); }, idOf('1'), errInvalidSavedContent},
        {"another id", [&] { writeText(receiptPath, json::encode(otherID)); }, idOf('1'),
         errInvalidSavedContent},
        {"over 512 KiB", [&] { writeText(receiptPath, saved + std::string(524288, ' ')); },
         idOf('1'), errInvalidSavedContent},
        {"invalid manifest", [&] { writeText(receiptPath, R"({"id":")" + idOf('1') + R"("})"); },
         idOf('1'), errInvalidContentManifest},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(failureOf([&] { (void)readContent(root_, c.id); }), c.sentence) << c.name;
        std::error_code ignored;
        // The folder is put back before the receipt is rewritten; otherwise the write would go
        // through the link into the moved folder.
        if (fs::is_symlink(root_ / idOf('1'))) {
            fs::remove(root_ / idOf('1'));
            fs::rename(top_ / "moved", root_ / idOf('1'));
        }
        // The receipt may itself be a link here. Removing it first makes the next write create a
        // real file instead of overwriting the link's target.
        fs::remove(receiptPath, ignored);
        writeText(receiptPath, saved);
    }
}

TEST_F(ContentBundlesTest, AnExistingFolderOfTheIdIsNeverChanged) {
    fs::create_directories(root_ / idOf('1'));
    writeText(root_ / idOf('1') / "keep.txt", "mine");
    // The folder has no receipt, so it cannot pass for the same bundle already installed. Only the
    // fact of a failure is checked, not its sentence.
    EXPECT_NE(failureOf([&] { install(root_, {{"index.html", "x"}}, idOf('1')); }), "");
    EXPECT_EQ(readText(root_ / idOf('1') / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(root_ / idOf('1') / "files"));
    EXPECT_TRUE(stagingLeft().empty());
}

}  // namespace
}  // namespace corvane::transport::bundle_test
