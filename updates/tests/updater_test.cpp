// corvane-updater against a real HTTPS server (openssl s_server -WWW on 127.0.0.1) serving feeds
// signed by `openssl pkeyutl` with the build tree's release key and archives made by python3.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

// Gives empty text for a file that cannot be opened, so a comparison with the expected contents
// fails instead of throwing.
std::string readUpdaterFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders as needed and sets the mode after writing, so the result does not
// depend on the umask.
void writeUpdaterFile(const fs::path& path, const std::string& text,
                      fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// Returns the result whatever the exit status, for callers that judge it themselves. An empty
// `folder` leaves the working directory as it is.
process::RunResult runTool(const std::vector<std::string>& command, const fs::path& folder = {}) {
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    if (!folder.empty()) options.workingDirectory = folder;
    return process::run(command, options);
}

// For steps a test cannot do without. ASSERT_TRUE leaves only this function, so the failure is
// recorded with the tool's errors but the caller carries on with its next line.
void mustRun(const std::vector<std::string>& command, const fs::path& folder = {}) {
    const process::RunResult result = runTool(command, folder);
    ASSERT_TRUE(result.status.succeeded()) << command.front() << ": " << result.errorOutput;
}

// A port nobody listens on just now.
int freePort() {
    // The port in `address` is left at 0, which makes bind() pick a free one; getsockname() then
    // tells which. The socket is closed again so that the server can take the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Writes a gzip tar of `folder`'s entries as "./…" and the extra members of `extra` (a python
// expression: a list of (name, kind, mode, data or target)).
constexpr const char* packScript = R"py(
import io, os, sys, tarfile
folder, out, extra = sys.argv[1], sys.argv[2], eval(sys.argv[3])
with tarfile.open(out, 'w:gz') as tar:
    tar.add(folder, arcname='.')
    for name, kind, mode, data in extra:
        info = tarfile.TarInfo(name)
        info.mode = mode
        if kind == 'link':
            info.type, info.linkname = tarfile.SYMTYPE, data
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data.encode()))
)py";

// Sets up build 7 as the installed folder, an untouched copy of it, build 8 as the new folder, and
// an HTTPS server over `www`. A test calls publish() to put a signed feed and its archive there,
// then runUpdater(), and checks the exit code and the installed folder.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signingKey = process::besideThisProgram("signing-key.pem");
        manifestTool = process::besideThisProgram("corvane-bundle-manifest");
        updater = programs::installPrefix() / "libexec/corvane/corvane-updater";
        ASSERT_TRUE(fs::exists(updater));

        makeFolder(folder, "7", "old");
        // Copied after the manifest is made and before any updater runs; expectUnchanged()
        // compares against it. The -a option keeps links and modes as they are.
        mustRun({"cp", "-a", folder.string(), (temp / "pristine").string()});
        makeFolder(temp / "new/Corvane", "8", "new");

        // Must exist before the server starts in it: with -WWW, openssl serves files relative to
        // its working directory.
        fs::create_directories(www);
        mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (temp / "tls.key").string(),
                 "-out", certificate.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"});
        port = freePort();
        process::SpawnOptions options;
        options.searchPath = true;
        options.environment = process::currentEnvironment();
        options.workingDirectory = www;
        options.output = process::Stream::pipe;
        server.emplace(process::Child::spawn(
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             certificate.string(), "-key", (temp / "tls.key").string(), "-WWW"},
            options));
        std::string line;
        // Collects characters and drops each finished line until the current one reads "ACCEPT",
        // which the server prints once it is listening. After "abc\nACC", for example, `line` is
        // "ACC". If the server exits early the read ends the loop and the assertion below fails,
        // so no test talks to a server that is not up.
        for (char c; line != "ACCEPT" && ::read(server->output().get(), &c, 1) == 1;)
            line = c == '\n' ? (line == "ACCEPT" ? line : std::string()) : line + c;
        ASSERT_EQ(line, "ACCEPT");
    }

    void TearDown() override {
        // Empty when SetUp() stopped before starting the server.
        if (server) server->terminate(std::chrono::seconds(5));
    }

    void makeFolder(const fs::path& at, const std::string& build, const std::string& program) {
        writeUpdaterFile(at / "share/corvane/info.json",
                         R"({"CFBundleIdentifier":"net.halberk.corvane.host","CFBundleVersion":")" +
                             build + R"(","CorvaneUpdateChannel":"stable"})");
        writeUpdaterFile(at / "bin/corvane", program + "\n", fs::perms(0755));
        fs::create_symlink("../bin/corvane", at / "share/corvane/app");
        // Comes last because the manifest lists what is in the folder: a file added later would be
        // unlisted, and the updater refuses those.
        mustRun({manifestTool.string(), at.string(), signingKey.string()});
    }

    // Packs the new folder (with `extra` members) as the archive and signs a feed of `build`
    // naming it, with `key` (the release key by default).
    void publish(const std::string& build, const std::string& extra = "[]",
                 std::optional<fs::path> key = std::nullopt, bool flipArchiveByte = false) {
        const fs::path archive = www / "Corvane.tar.gz";
        mustRun({"python3", "-c", packScript, (temp / "new/Corvane").string(), archive.string(),
                 extra});
        // sha256sum prints the 64 digits first and the file name after them. Digest and size are
        // taken before any byte is turned, so the feed goes on describing the intact archive.
        const std::string digest = runTool({"sha256sum", archive.string()}).output.substr(0, 64);
        const auto size = fs::file_size(archive);
        if (flipArchiveByte) {
            // Every bit of the middle byte turned, so the archive differs whatever that byte was
            // (a fixed value written there left it as it was once in 256 runs).
            std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(size / 2));
            const char byte = static_cast<char>(file.get());
            // Reading the byte moved the file's position past it, and a file stream also needs a
            // seek between reading and writing.
            file.seekp(static_cast<std::streamoff>(size / 2));
            file.put(static_cast<char>(~byte));
        }
        writeUpdaterFile(www / "feed.json",
                         R"({"identifier":"net.halberk.corvane.host","build":")" + build +
                             R"(","url":"https://127.0.0.1:)" + std::to_string(port) +
                             R"(/Corvane.tar.gz","size":)" + std::to_string(size) +
                             R"(,"sha256":")" + digest + R"("})");
        // Signed after the feed is complete, since the signature covers its exact bytes; any later
        // edit to feed.json would need a new one. The -rawin option takes the file itself as the
        // message, not a digest of it.
        mustRun({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                 key.value_or(signingKey).string(), "-in", (www / "feed.json").string(), "-out",
                 (www / "feed.json.sig").string()});
    }

    struct Outcome {
        int code;
        std::string errorOutput;
    };

    // Runs the updater on `folder`; `answer` goes to its input (nothing: end of input).
    Outcome runUpdater(const std::vector<std::string>& mode, const std::string& answer = "",
                       const std::vector<std::string>& prefix = {}) {
        process::SpawnOptions options;
        options.searchPath = true;
        options.environment = process::currentEnvironment();
        // With this variable set, the trash would lie outside the test's folder. Without it the
        // data folder falls back to .local/share under HOME, which is set to a temporary one
        // below.
        std::erase_if(options.environment,
                      [](const std::string& entry) { return entry.starts_with("XDG_DATA_HOME="); });
        options.environment = process::withVariables(
            std::move(options.environment),
            {"HOME=" + (temp / "home").string(), "CORVANE_UPDATER_HANDSHAKE=1",
             "CORVANE_UPDATER_FEED_URL=https://127.0.0.1:" + std::to_string(port) + "/feed.json",
             "CORVANE_UPDATER_CA_FILE=" + certificate.string()});
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        // Errors go to a file and not to a pipe, so the child cannot block on them while the test
        // waits for its exit, and they can be read afterwards.
        options.errorOutput = process::Stream::file;
        options.streamFile = temp / "updater.err";
        // The prefix comes first, so a wrapper such as sh receives the updater's whole command
        // line as its own arguments.
        std::vector<std::string> command = prefix;
        command.insert(command.end(),
                       {updater.string(), folder.string(), "--user-agent-name", "Corvane"});
        command.insert(command.end(), mode.begin(), mode.end());
        process::Child child = process::Child::spawn(command, options);
        // With an answer, the updater must first announce the download on its output; only then is
        // the answer written. Without one nothing is read, and the updater finds its input at the
        // end.
        if (!answer.empty()) {
            std::string marker;
            for (char c; ::read(child.output().get(), &c, 1) == 1 && c != '\n';)
                marker.push_back(c);
            EXPECT_EQ(marker, "CORVANE_UPDATE_DOWNLOADED");
            const ssize_t written = ::write(child.input().get(), answer.data(), answer.size());
            EXPECT_EQ(written, static_cast<ssize_t>(answer.size()));
        }
        // Closed before waiting, or an updater still reading its input would never exit and wait()
        // would not return.
        child.input().reset();
        const process::ExitStatus status = child.wait();
        return {status.exitCode, readUpdaterFile(temp / "updater.err")};
    }

    // Compares the installed folder with the copy from SetUp(), taking links as links and not as
    // what they point to. The hidden folder used while installing must be gone as well.
    void expectUnchanged() {
        const process::RunResult diff = runTool(
            {"diff", "-r", "--no-dereference", (temp / "pristine").string(), folder.string()});
        EXPECT_TRUE(diff.status.succeeded()) << diff.output;
        EXPECT_FALSE(fs::exists(temp / "Apps/.Corvane-incoming"));
    }

    // Declared first because the paths below are built from it as the fixture is constructed.
    testing::TempFolder temp;
    fs::path folder = temp / "Apps/Corvane";
    fs::path www = temp / "www";
    fs::path certificate = temp / "tls.crt";
    fs::path signingKey, manifestTool, updater;
    int port = 0;
    std::optional<process::Child> server;
};

TEST_F(UpdaterTest, ProbesForAHigherBuild) {
    publish("8");
    EXPECT_EQ(runUpdater({"--probe"}).code, 0);
    // The archive still holds build 8; only the feed says 7. A probe thus decides by the feed
    // alone: 0 for a higher build, 4 for none, 1 for an error.
    publish("7");
    EXPECT_EQ(runUpdater({"--probe"}).code, 4);
    // The signature is well formed but made with the server's TLS key, so the feed is rejected
    // although its text is the same as the accepted one.
    publish("8", "[]", temp / "tls.key");  // not the release key
    const Outcome otherKey = runUpdater({"--probe"});
    EXPECT_EQ(otherKey.code, 1);
    EXPECT_EQ(otherKey.errorOutput, "error: The update feed is not signed by Corvane.\n");
    expectUnchanged();
}

TEST_F(UpdaterTest, InstallsTheNewBuildAndTrashesTheOldFolder) {
    publish("8");
    const Outcome outcome = runUpdater({"--check-immediately"}, "INSTALL\n");
    ASSERT_EQ(outcome.code, 0) << outcome.errorOutput;
    EXPECT_EQ(bundleVersion(folder), "8");
    EXPECT_EQ(readUpdaterFile(folder / "bin/corvane"), "new\n");
    EXPECT_FALSE(fs::exists(temp / "Apps/.Corvane-incoming"));
    // Gives trash-list the same HOME as the updater had, so that it lists the test's trash and not
    // that of the user running the tests.
    process::RunOptions options;
    options.searchPath = true;
    options.environment = {"HOME=" + (temp / "home").string(), "PATH=/usr/bin:/bin"};
    // The old folder is trashed under the path it had, so that restoring it puts it back there
    // (and not at the hidden name it lay at for the swap).
    const process::RunResult trashed = process::run({"trash-list"}, options);
    EXPECT_TRUE(trashed.output.ends_with(" " + folder.string() + "\n")) << trashed.output;
    EXPECT_EQ(trashed.output.find(".Corvane-incoming"), std::string::npos) << trashed.output;
    EXPECT_EQ(readUpdaterFile(temp / "home/.local/share/Trash/files/Corvane/bin/corvane"), "old\n");
}

TEST_F(UpdaterTest, RefusesEveryArchiveThatIsNotTheSignedBuild) {
    // Apart from the flipped byte, the archives match their feed: publish() computes digest and
    // size after adding the extra members. They pass that check and must be stopped by the ones on
    // paths, links, modes and the manifest.
    const struct {
        const char* name;
        const char* extra;
        bool flip;
        const char* error;
    } cases[] = {
        {"flipped byte", "[]", true, "The downloaded update does not match the update feed."},
        {"dot-dot", "[('../x', 'file', 0o644, 'x')]", false,
         "The update archive holds a path outside its folder."},
        {"absolute link", "[('./bin/l', 'link', 0o777, '/etc/passwd')]", false,
         "The update archive holds a link outside its folder."},
        {"set-user-ID", "[('./bin/su', 'file', 0o4755, 'x')]", false,
         "The update archive holds a set-user-ID or set-group-ID program."},
        {"unlisted file", "[('./bin/extra', 'file', 0o644, 'x')]", false,
         "\"bin/extra\" is not listed in the folder's manifest."},
        // The maker's own signature over a manifest that names a path outside the folder.
        {"signed path outside", "[]", false,
         "The folder's manifest names a path outside its folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name selects this step, so the two strings must stay the same. It has to be
        // the last case, because it changes the new folder that publish() packs for any case after
        // it.
        if (std::string_view(c.name) == "signed path outside") {
            const fs::path manifest = temp / "new/Corvane/share/corvane/bundle-manifest.json";
            std::string text = readUpdaterFile(manifest);
            // Inserts the entry right after the first "[", making it the first in the list; 493 is
            // 0755 in decimal. The edit breaks the old signature, so the manifest is signed again
            // below: the path has to be refused even under a valid signature.
            text.replace(text.find("[") + 1, 0, R"({"path":"../x","type":"folder","mode":493},)");
            writeUpdaterFile(manifest, text);
            mustRun({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", signingKey.string(), "-in",
                     manifest.string(), "-out", manifest.string() + ".sig"});
        }
        publish("8", c.extra, std::nullopt, c.flip);
        // No answer is given, as the refusal has to come before the updater needs one.
        const Outcome outcome = runUpdater({"--check-immediately"}, "");
        EXPECT_EQ(outcome.code, 1) << outcome.errorOutput;
        // The whole text is compared, so a refusal for some other reason does not pass for the
        // expected one.
        EXPECT_EQ(outcome.errorOutput, std::string("error: ") + c.error + "\n");
        expectUnchanged();
    }
}

TEST_F(UpdaterTest, CancelledOrUnwritableLeavesTheFolderAsItWas) {
    publish("8");
    // The download succeeds and is announced; the answer then turns it down, which gives 9 and
    // must leave nothing behind.
    EXPECT_EQ(runUpdater({"--check-immediately", "--interactive"}, "CANCEL\n").code, 9);
    expectUnchanged();

    // A folder it cannot write: a read-only bind mount in a mount namespace of its own for root,
    // whom permissions do not stop; a folder without write permission for anyone else.
    const fs::path apps = temp / "Apps";
    // In the wrapper, sh takes the folder as $0 and the updater's command as "$@". The mount lives
    // in the namespace made by unshare and goes away with that process, so there is nothing to
    // unmount afterwards.
    std::vector<std::string> prefix;
    if (::geteuid() == 0)
        prefix = {"unshare",
                  "-m",
                  "sh",
                  "-c",
                  "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                  apps.string()};
    else
        fs::permissions(apps, fs::perms(0555));
    const Outcome outcome = runUpdater({"--check-immediately"}, "", prefix);
    // 3 is the code the engine takes as needing the owner's approval, in contrast to 1 for a
    // failure.
    EXPECT_EQ(outcome.code, 3) << outcome.errorOutput;
    // Write permission is given back so that the temporary folder can be removed at the end;
    // without it the entries in "Apps" could not be deleted.
    fs::permissions(apps, fs::perms(0755));
    expectUnchanged();
}

}  // namespace
}  // namespace corvane::updates
