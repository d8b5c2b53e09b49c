/*
 * Tests which terminal server sockets are found in a set of root folders and which roots are
 * refused outright. Real tmux servers make the sockets that must be listed; plain sockets, a
 * regular file and a link make those to be passed over. terminalSocketRoots puts the roots in
 * order and sockets() keeps to that order. The first test needs tmux on the search path and fails
 * without it.
 */
#include "corvane/updates/owned_terminal_servers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

// Runs tmux on the socket `socket` with `arguments`, without any configuration file.
bool runTmux(const fs::path& socket, std::vector<std::string> arguments) {
    process::SpawnOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    // TMUX is set inside a tmux session and names its server. Without it the tests run alike
    // whether or not they are started from such a session.
    std::erase_if(options.environment,
                  [](const std::string& variable) { return variable.starts_with("TMUX="); });
    std::vector<std::string> command{"tmux", "-f", "/dev/null", "-S", socket.string()};
    // The options above belong to tmux itself and have to stand before the command, so the
    // arguments go at the end.
    command.insert(command.end(), arguments.begin(), arguments.end());
    return process::Child::spawn(command, options).wait().succeeded();
}

// A real tmux server on `socket`, stopped at the end.
class TmuxServer {
  public:
    explicit TmuxServer(fs::path socket) : socket_(std::move(socket)) {
        // With -d the session starts detached and the call returns at once. The sleep keeps the
        // session, and with it the server, alive for ten minutes, which has to outlast the test.
        started_ = runTmux(socket_, {"new-session", "-d", "sleep 600"});
    }
    // Needs the socket file to reach the server. The test declares its TempFolder before the
    // servers, so they are destroyed first, while the folder still exists.
    ~TmuxServer() {
        if (started_) runTmux(socket_, {"kill-server"});
    }
    bool started() const { return started_; }

  private:
    fs::path socket_;
    bool started_ = false;
};

// A plain listening socket at `path`, for names no tmux is needed for.
void bindSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing zero, which the zeroed address already holds.
    // sun_path is short, 108 bytes on Linux, so a deeply nested temporary folder would fail here.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    // bind creates the entry in the file system, and it stays there after the descriptor is
    // closed, so the tests find it once this function has returned.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Works on a copy, so the order of the caller's list, which the test checks afterwards, is left
// alone.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(OwnedTerminalServersTest, ListsTheUsersServerSocketsInEveryRoot) {
    testing::TempFolder temp;
    const fs::path shortFolder = temp / "s";
    const fs::path sharedFolder = temp / "shared";
    const fs::path terminals = temp / "Terminals";
    const fs::path session = terminals / "0F4B6C1E-7D1A-4E8B-9C0D-112233445566";
    fs::create_directories(shortFolder);
    fs::create_directories(sharedFolder);
    fs::create_directories(session);

    // The UUID in a name may be in capitals or in small letters, as in lower below. The session's
    // socket has the plain name tmux.sock instead.
    const fs::path upper = shortFolder / "t-0F4B6C1E-7D1A-4E8B-9C0D-112233445566.sock";
    const fs::path shared = sharedFolder / "t-0F4B6C1E-7D1A-4E8B-9C0D-223344556677.sock";
    const fs::path lower = terminals / "t-0f4b6c1e-7d1a-4e8b-9c0d-112233445566.sock";
    const fs::path inSession = session / "tmux.sock";
    TmuxServer upperServer(upper), sharedServer(shared), lowerServer(lower),
        sessionServer(inSession);
    ASSERT_TRUE(upperServer.started() && sharedServer.started() && lowerServer.started() &&
                sessionServer.started());

    // Names and kinds that are passed over.
    bindSocket(shortFolder / "t-.sock");
    bindSocket(shortFolder / "t-not-a-uuid.sock");
    bindSocket(shortFolder / "tmux.sock.old");
    std::ofstream(terminals / "tmux.sock") << "a regular file";
    // The name fits and the target is a live server's socket, so only being a link keeps this one
    // out.
    fs::create_symlink(upper, session / "t-0F4B6C1E-7D1A-4E8B-9C0D-000000000000.sock");
    // Only root may give a file to another user, so the foreign socket is tried just then. Its
    // name fits too, which leaves the owner as the reason to pass it over.
    if (::geteuid() == 0) {
        const fs::path foreign = shortFolder / "t-11111111-2222-3333-4444-555555555555.sock";
        bindSocket(foreign);
        ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    }

    const OwnedTerminalServers servers{terminalSocketRoots({shortFolder, sharedFolder}, terminals),
                                       ::getuid()};
    // The short folders keep the order they were given in, then comes the terminals folder and
    // after it the session folder found inside it.
    EXPECT_EQ(servers.roots,
              (std::vector<fs::path>{shortFolder, sharedFolder, terminals, session}));
    const std::vector<fs::path> found = servers.sockets();
    EXPECT_EQ(sorted(found), sorted({upper, shared, lower, inSession}));
    // Root order: the short folders' first, the session folder's last.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found.front(), upper);
    EXPECT_EQ(found.back(), inSession);

    // Missing roots, or none, find nothing.
    EXPECT_TRUE((OwnedTerminalServers{{temp / "missing"}, ::getuid()}.sockets().empty()));
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // braces.
    EXPECT_TRUE((OwnedTerminalServers{{}, ::getuid()}.sockets().empty()));
}

TEST(OwnedTerminalServersTest, RefusesALinkedOrForeignRoot) {
    testing::TempFolder temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "linked");
    // Each case has one fault only: the first root is a link but goes with the right user, the
    // second is a real folder but is not owned by the user asked for.
    const struct {
        fs::path root;
        uid_t uid;
    } cases[] = {{temp / "linked", ::getuid()}, {temp / "real", ::getuid() + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        try {
            // The missing root comes first and must be passed over without an exception, so the
            // failure stems from the second root.
            OwnedTerminalServers{{temp / "missing", c.root}, c.uid}.sockets();
            ADD_FAILURE() << "listed";
        } catch (const OwnedTerminalServersFailure& failure) {
            EXPECT_STREQ(failure.what(), "Unsafe terminal socket directory");
        }
    }
}

}  // namespace
}  // namespace corvane::updates
