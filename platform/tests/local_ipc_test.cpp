/*
 * Exercises request and response exchange over a Unix socket from the bytes up: frames, then the
 * JSON messages inside them, then servers and clients, then the server's limits. Peers are told
 * apart by their executable, so this program, /bin/true and python3 play the accepted and the
 * refused side. The socket tests share a fixture whose io_context runs on a thread of its own, so
 * a test may block while it waits. The limit tests use a TestExecutor instead: clients write
 * first, runReady() lets the server act, and time moves when the test advances it.
 */
#include "corvane/platform/local_ipc.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/test_executor.hpp"
#include "support/socket_holders.hpp"

namespace corvane::local_ipc {
namespace {

using namespace std::chrono_literals;

// Copies by pointer and length, so zero bytes and text without an end mark come through.
std::string ipcText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// A view of the caller's characters, not a copy: the text must live as long as the view is used.
ByteView ipcBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A folder of its own under /tmp (short, so that socket paths fit), removed at the end.
class IpcTemporaryFolder {
  public:
    // mkdtemp() writes the final name over the six X, so it needs the string's own buffer and not
    // a literal.
    IpcTemporaryFolder() {
        std::string name = "/tmp/corvane-ipc-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    ~IpcTemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The path of the running program with links resolved, in the form in which a peer's executable is
// compared with it.
std::filesystem::path ownExecutable() {
    return std::filesystem::canonical("/proc/self/exe");
}

// A connected raw client of the socket at `path`.
files::FileDescriptor ipcRawClient(const std::filesystem::path& path) {
    // Goes past the library's client, so that partial frames can be sent. A Unix stream connect
    // succeeds once the listener's queue takes it, before the server accepts; a test on one thread
    // may therefore connect first and run the server afterwards.
    files::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length is not checked here: the path and its final zero must fit into sun_path, which
    // the short folder name provides for.
    std::strcpy(address.sun_path, path.c_str());
    // EXPECT and not ASSERT, because ASSERT returns without a value, which this function cannot
    // do.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Turns an expected failure into a value that can be compared. Exceptions other than IpcError pass
// through to the test framework.
IpcErrorKind ipcErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const IpcError& error) {
        return error.kind();
    }
    // The value returned below is a filler; the failure recorded here counts even where
    // unreachable was the expected kind.
    ADD_FAILURE() << "no IpcError";
    return IpcErrorKind::unreachable;
}

// ---- Frames ----

TEST(LocalIpcFrames, DecoderSplitsAStreamFedInAnyPiecesIntoItsPayloads) {
    // An empty payload is a frame of its own, four header bytes and nothing else. The stream has
    // 16 header bytes and 70008 of payload, 70024 in all.
    const std::vector<std::string> payloads = {"", "a", std::string(70000, 'x'), "{\"k\":1}"};
    Bytes stream;
    for (const auto& payload : payloads) {
        SecureBuffer frame = encodeFrame(ipcBytes(payload));
        stream.insert(stream.end(), frame.data(), frame.data() + frame.size());
    }
    // With pieces of 3 a header is cut in two; with the whole stream a single feed() brings four
    // frames, which is why next() is called until it gives none.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        FrameDecoder decoder;
        std::vector<std::string> seen;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(ByteView(stream).subspan(at, std::min(piece, stream.size() - at)));
            while (auto payload = decoder.next())
                seen.push_back(ipcText(payload->view()));
        }
        EXPECT_EQ(seen, payloads) << "pieces of " << piece;
        EXPECT_EQ(decoder.pendingBytes(), 0u);
    }
}

TEST(LocalIpcFrames, LengthsAboveTheLimitAreRefusedOnBothSides) {
    const Bytes tooLarge(maxFrameBytes + 1, 'x');
    EXPECT_EQ(ipcErrorOf([&] { encodeFrame(tooLarge); }), IpcErrorKind::frameTooLarge);
    EXPECT_NO_THROW(encodeFrame(Bytes(maxFrameBytes, 'x')));

    FrameDecoder decoder;
    // Big-endian: 0x01000001 is 16'777'217. The header alone is enough for the refusal, before a
    // single payload byte has come.
    const Bytes header = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    EXPECT_EQ(ipcErrorOf([&] { decoder.feed(header); }), IpcErrorKind::frameTooLarge);
    // A refused stream stays refused, even for one further byte: without a usable length there is
    // no telling where the next frame begins.
    EXPECT_EQ(ipcErrorOf([&] { decoder.feed(Bytes{1}); }), IpcErrorKind::frameTooLarge);
    EXPECT_FALSE(decoder.next());

    const Bytes atLimitHeader = {0x01, 0x00, 0x00, 0x00};
    FrameDecoder accepting;
    EXPECT_NO_THROW(accepting.feed(atLimitHeader));
    // A length equal to the limit is accepted; next() gives none because the payload has not come
    // yet.
    EXPECT_FALSE(accepting.next());
}

// ---- Messages ----

std::optional<std::vector<ArgumentKind>> ipcTestSignatures(std::string_view selector) {
    // An empty list means a known selector without arguments; std::nullopt means an unknown one,
    // which decodeRequest() refuses.
    if (selector == "fetch") return std::vector<ArgumentKind>{};
    if (selector == "mixed")
        return std::vector<ArgumentKind>{ArgumentKind::flag, ArgumentKind::text,
                                         ArgumentKind::bytes};
    return std::nullopt;
}

TEST(LocalIpcMessages, RequestsCarryFlagsTextsAndBytesAsTheirSignatureSays) {
    Request request;
    request.selector = "mixed";
    request.arguments.emplace_back(true);
    request.arguments.emplace_back(std::string("caf\xc3\xa9 \"quoted\""));
    request.arguments.emplace_back(SecureBuffer(Bytes{0, 1, 2, 0xff}));
    SecureBuffer encoded = encodeRequest(request);
    // Bytes travel as base64: 00 01 02 gives AAEC and ff gives /w==.
    EXPECT_EQ(ipcText(encoded.view()),
              R"({"selector":"mixed","arguments":[true,"café \"quoted\"","AAEC/w=="]})");

    // In the frame the text and the bytes are both JSON strings, and nothing but the signature
    // tells them apart. It decides which alternative of the variant each argument becomes, so
    // std::get below would throw on a mix-up.
    Request decoded = decodeRequest(encoded.view(), ipcTestSignatures);
    EXPECT_EQ(decoded.selector, "mixed");
    ASSERT_EQ(decoded.arguments.size(), 3u);
    EXPECT_EQ(std::get<bool>(decoded.arguments[0]), true);
    EXPECT_EQ(std::get<std::string>(decoded.arguments[1]), "caf\xc3\xa9 \"quoted\"");
    const SecureBuffer& bytes = std::get<SecureBuffer>(decoded.arguments[2]);
    EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), (Bytes{0, 1, 2, 0xff}));

    // A member beyond the two is ignored when it follows them.
    EXPECT_EQ(decodeRequest(ipcBytes(R"({"selector":"fetch","arguments":[],"extra":{}})"),
                            ipcTestSignatures)
                  .selector,
              "fetch");
}

TEST(LocalIpcMessages, RequestsThatBreakTheirSignatureAreRefused) {
    // A wrong count, a wrong type and text after the object all come out as malformedFrame. The
    // selector has to precede the arguments, though JSON gives members no order, and a repeated
    // selector is refused.
    const char* cases[] = {
        R"({"selector":"unknown","arguments":[]})",
        R"({"selector":"fetch","arguments":[true]})",
        R"({"selector":"mixed","arguments":[true,"a"]})",
        R"({"selector":"mixed","arguments":["true","a","AA=="]})",
        R"({"selector":"mixed","arguments":[true,1,"AA=="]})",
        R"({"selector":"mixed","arguments":[true,"a","not base64"]})",
        R"({"arguments":[],"selector":"fetch"})",
        R"({"selector":"fetch"})",
        R"({"selector":"fetch","selector":"fetch","arguments":[]})",
        R"(["fetch",[]])",
        R"({"selector":"fetch","arguments":[]} trailing)",
        "",
    };
    for (const char* text : cases)
        EXPECT_EQ(ipcErrorOf([&] { decodeRequest(ipcBytes(text), ipcTestSignatures); }),
                  IpcErrorKind::malformedFrame)
            << text;
}

TEST(LocalIpcMessages, ResponsesReadTheirTwoOptionalTextsAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<Response> expected;
    };
    // null counts as absent, but an empty text does not: {"error":""} does hold an error. A case
    // without an expected response is one whose text must be refused.
    const Case cases[] = {
        {R"({"data":"{\"a\":1}"})", Response{"{\"a\":1}", std::nullopt}},
        {R"({"error":""})", Response{std::nullopt, ""}},
        {R"({"data":"x","error":"No."})", Response{"x", "No."}},
        {R"({"data":null,"other":[1]})", Response{}},
        {R"({})", Response{}},
        {R"({"data":1})", std::nullopt},
        {R"({"error":false})", std::nullopt},
        {R"("data")", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.expected)
            EXPECT_EQ(decodeResponse(ipcBytes(c.text)), *c.expected) << c.text;
        else
            EXPECT_EQ(ipcErrorOf([&] { decodeResponse(ipcBytes(c.text)); }),
                      IpcErrorKind::malformedFrame)
                << c.text;
    }
    const Response both{"payload", "sentence"};
    EXPECT_EQ(decodeResponse(encodeResponse(both).view()), both);
}

// ---- Sockets ----

// A server on an io_context run by one thread of its own.
class LocalIpcSocketTest : public ::testing::Test {
  protected:
    // The thread can start before there is a server: the work guard keeps run() from returning
    // while nothing is pending. The path is merely chosen here; listen() creates the socket.
    void SetUp() override {
        socketPath = folder.path() / "control";
        runner = std::thread([this] { context.run(); });
    }
    void TearDown() override {
        // The order matters. The server goes while the thread still runs the context, then the
        // guard, then stop() ends run() even with operations left over. join() must come before
        // the members are destroyed, because destroying a joinable std::thread terminates the
        // program.
        server.reset();
        work.reset();
        context.stop();
        runner.join();
    }

    // Echoes the request back as the response's data.
    static RequestHandler echoHandler() {
        // No captures: the peer and the request are parameters, which the coroutine keeps in its
        // own frame until it ends.
        return [](Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
            co_return encodeResponse(Response{ipcText(request.view()), std::nullopt});
        };
    }

    void startServer(PeerFilter accept, RequestHandler handler = echoHandler()) {
        server = Server::listen(context.get_executor(), socketPath, std::move(accept),
                                std::move(handler));
    }

    // Runs the client on the runner thread and waits here. get() rethrows what the coroutine
    // threw, which is how an IpcError reaches ipcErrorOf(). Called on the runner thread it would
    // wait for itself.
    SecureBuffer ask(PeerFilter accept, std::string_view payload) {
        return asio::co_spawn(
                   context,
                   exchange(socketPath, std::move(accept), SecureBuffer(ipcBytes(payload))),
                   asio::use_future)
            .get();
    }

    // Runs python3 with `script` and the socket path; returns what it printed.
    std::string runPython(const std::string& script) {
        process::SpawnOptions options;
        options.searchPath = true;
        options.output = process::Stream::pipe;
        options.environment = process::currentEnvironment();
        auto child = process::Child::spawn({"python3", "-c", script, socketPath.string()}, options);
        std::string out;
        // The output is read to its end before wait(): a child blocked on a full pipe would not
        // exit.
        char buffer[256];
        for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        EXPECT_TRUE(child.wait().succeeded());
        return out;
    }

    // Declared first, hence destroyed last, after the server and the context that use the socket
    // in it.
    IpcTemporaryFolder folder;
    std::filesystem::path socketPath;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread runner;
    std::unique_ptr<Server> server;
};

TEST_F(LocalIpcSocketTest, AcceptedPeersExchangeOneRequestAndResponse) {
    // Written on the runner thread and read here after ask() has returned; waiting on its future
    // puts the write first.
    std::optional<Peer> seenPeer;
    startServer(acceptExecutables({ownExecutable()}),
                [&seenPeer](Peer peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
                    seenPeer = peer;
                    co_return encodeResponse(Response{std::nullopt, ipcText(request.view())});
                });
    struct stat status {};
    // lstat() looks at the entry itself and would show a link as a link. Mode 0600 leaves the
    // socket to its owner.
    ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // 1 MiB is more than a socket buffer usually takes at once, so the request and the reply both
    // have to be carried on over several writes and reads.
    const std::string large(1 << 20, 'q');
    SecureBuffer reply = ask(acceptExecutables({ownExecutable()}), large);
    EXPECT_EQ(decodeResponse(reply.view()).error, large);
    ASSERT_TRUE(seenPeer);
    EXPECT_EQ(seenPeer->pid, ::getpid());
    EXPECT_EQ(seenPeer->uid, ::getuid());
    EXPECT_EQ(seenPeer->executable, ownExecutable());

    // Closing removes the socket file, so a later client finds nothing to connect to.
    server->close();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
    EXPECT_EQ(ipcErrorOf([&] { ask(acceptExecutables({ownExecutable()}), "x"); }),
              IpcErrorKind::unreachable);
}

// The byte at `index` of a test payload: no two neighbouring pieces alike.
std::uint8_t ipcPatternByte(std::size_t index) {
    // Steps of 7 alone would repeat after 253 bytes; index / 251 shifts the pattern, so a block
    // moved by 253 shows. Index 0 gives 0, while index 253 gives (1771 + 1) % 253 = 1.
    return static_cast<std::uint8_t>((index * 7 + index / 251) % 253);
}

// The buffer a frame is read into grows as its bytes arrive; whatever the pieces the writer
// sends, every frame up to the largest arrives whole and in order.
TEST_F(LocalIpcSocketTest, FramesOfEverySizeArriveWholeHoweverTheyAreCut) {
    startServer(
        acceptExecutables({ownExecutable()}),
        [](Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
            bool whole = true;
            for (std::size_t i = 0; i < request.size() && whole; ++i)
                whole = request.data()[i] == ipcPatternByte(i);
            co_return encodeResponse(Response{
                std::to_string(request.size()) + (whole ? " whole" : " damaged"), std::nullopt});
        });
    // The first piece ends inside the four-byte header. The list is gone through in a circle, so
    // the cuts fall at different places of the frame.
    const std::size_t pieces[] = {1, 4093, 65536, 3, 131072};
    // Both sides of 65536, the first step of the request buffer, and the two ends of the allowed
    // range.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, std::size_t{300001}, maxFrameBytes}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = ipcPatternByte(i);
        SecureBuffer frame = encodeFrame(payload);
        auto client = ipcRawClient(socketPath);
        for (std::size_t sent = 0, piece = 0; sent < frame.size(); ++piece) {
            const std::size_t length = std::min(pieces[piece % 5], frame.size() - sent);
            // A blocking write is fine here, as the runner thread reads at the same time; the
            // largest frame would not fit into the socket otherwise.
            ASSERT_EQ(::write(client.get(), frame.data() + sent, length),
                      static_cast<ssize_t>(length));
            sent += length;
        }
        FrameDecoder decoder;
        std::optional<SecureBuffer> reply;
        std::uint8_t buffer[256];
        while (!reply) {
            const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
            // An end or error stops the test at once instead of looping for a reply that cannot
            // come.
            ASSERT_GT(n, 0) << size;
            decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
            reply = decoder.next();
        }
        EXPECT_EQ(decodeResponse(reply->view()).data, std::to_string(size) + " whole");
    }
}

TEST_F(LocalIpcSocketTest, EachEndRefusesAPeerItDoesNotAccept) {
    // /bin/true is not started; its path serves as one that this program does not have.
    startServer(acceptExecutables({"/bin/true"}));
    // The server closes on this program without a byte.
    EXPECT_EQ(ipcErrorOf([&] { ask(acceptExecutables({ownExecutable()}), "x"); }),
              IpcErrorKind::unreachable);
    // This program refuses the server (it is not the expected one), before sending anything.
    EXPECT_EQ(ipcErrorOf([&] { ask(acceptExecutables({"/bin/true"}), "x"); }),
              IpcErrorKind::peerRefused);
}

TEST_F(LocalIpcSocketTest, AProgramThatIsNotAcceptedGetsNoByte) {
    startServer(acceptExecutables({ownExecutable()}));
    // The frame is a complete request, four bytes of big-endian length and the body, so the
    // program that sends it is the one thing to refuse. A send or receive error counts as the end,
    // since the server may close before the client is done.
    const std::string client = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = b'{"selector":"fetch","arguments":[]}'
try:
    s.sendall(struct.pack('>I', len(body)) + body)
except OSError:
    pass
received = b''
while True:
    try:
        chunk = s.recv(4096)
    except OSError:
        break
    if not chunk:
        break
    received += chunk
print(len(received))
)";
    EXPECT_EQ(runPython(client), "0\n");
}

TEST_F(LocalIpcSocketTest, AListenerThatIsNotAcceptedIsSentNothing) {
    // python3 listens, reports when it is ready and then how many bytes it was sent.
    const std::string listener = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print('ready', flush=True)
c, _ = s.accept()
received = b''
while True:
    chunk = c.recv(4096)
    if not chunk:
        break
    received += chunk
print(len(received), flush=True)
)";
    process::SpawnOptions options;
    options.searchPath = true;
    options.output = process::Stream::pipe;
    options.environment = process::currentEnvironment();
    auto child = process::Child::spawn({"python3", "-c", listener, socketPath.string()}, options);
    // Reads one byte at a time, so nothing of the next line is swallowed. It also stops at the end
    // of the output, so a child that died gives an empty line and not a hang.
    auto readLine = [&] {
        std::string line;
        char c = 0;
        while (::read(child.output().get(), &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    };
    // Connecting before the listener is ready would fail as unreachable and hide the refusal.
    ASSERT_EQ(readLine(), "ready");
    EXPECT_EQ(ipcErrorOf([&] { ask(acceptExecutables({ownExecutable()}), "secret"); }),
              IpcErrorKind::peerRefused);
    // The child prints its count once the stream has ended, so this line also shows that the
    // client closed the connection it refused.
    EXPECT_EQ(readLine(), "0");
    EXPECT_TRUE(child.wait().succeeded());
}

// A listener with no place for a connection answers busy and closes it, and the client reads that
// answer whether its request went out whole, or was cut off by the close.
TEST_F(LocalIpcSocketTest, AClientReadsTheBusyAnswerEvenWhenItsRequestIsCutOff) {
    ServerLimits limits;
    // With no place at all, even the first connection is one too many.
    limits.maxConnections = 0;
    limits.busyError = "Busy.";
    server = Server::listen(context.get_executor(), socketPath,
                            acceptExecutables({ownExecutable()}), echoHandler(), std::move(limits));
    // Two bytes go out at once, while 1 MiB and the full 16 MiB may meet the server's close
    // half-way through the write.
    for (const std::size_t size : {std::size_t{2}, std::size_t{1} << 20, maxFrameBytes}) {
        SCOPED_TRACE(size);
        const SecureBuffer reply =
            ask(acceptExecutables({ownExecutable()}), std::string(size, ' '));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(decodeResponse(reply.view()), (Response{std::nullopt, "Busy."}));
    }
}

TEST_F(LocalIpcSocketTest, AStaleSocketIsReplacedAndAnythingElseIsKept) {
    {  // A socket file left by a server that ended: bound, never listening.
        // Closing the descriptor does not remove the file that bind() made, so at the end of this
        // block the path is left with nobody behind it.
        files::FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    startServer(acceptExecutables({ownExecutable()}));
    EXPECT_EQ(decodeResponse(ask(acceptExecutables({ownExecutable()}), "again").view()).data,
              "again");
    // A second server beside a live one is refused, and the live one goes on.
    EXPECT_EQ(
        ipcErrorOf([&] { Server::listen(context.get_executor(), socketPath, {}, echoHandler()); }),
        IpcErrorKind::alreadyServed);
    EXPECT_EQ(decodeResponse(ask(acceptExecutables({ownExecutable()}), "still").view()).data,
              "still");
    // Frees the path: the last check below expects that nobody answers there.
    server.reset();

    const auto regular = folder.path() / "regular";
    std::ofstream(regular) << "kept";
    const auto link = folder.path() / "link";
    std::filesystem::create_symlink(regular, link);
    // An entry that is not a socket is refused and left as it was. For the link this means that it
    // is neither followed nor replaced, and its target keeps the four bytes of "kept".
    for (const auto& path : {regular, link}) {
        EXPECT_EQ(
            ipcErrorOf([&] { Server::listen(context.get_executor(), path, {}, echoHandler()); }),
            IpcErrorKind::notOurSocket)
            << path;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::file_size(regular), 4u);

    // The name alone is as long as the whole sun_path field, so the folder in front pushes the
    // path past its end.
    const auto tooLong = folder.path() / std::string(sizeof(sockaddr_un::sun_path), 's');
    EXPECT_EQ(
        ipcErrorOf([&] { Server::listen(context.get_executor(), tooLong, {}, echoHandler()); }),
        IpcErrorKind::pathTooLong);
    EXPECT_EQ(ipcErrorOf([&] { ask({}, "x"); }), IpcErrorKind::unreachable);
}

// Closed with nothing sent: an end of stream, or a reset when it left our bytes unread.
bool ipcClosedByServer(const files::FileDescriptor& fd) {
    char byte = 0;
    // Does not block. A received byte gives false, and so does a quiet open connection, where
    // recv() fails with another errno. A byte that was there is used up by the call.
    const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The error of the one response frame the server sent before it closed the connection; none when
// it sent none, or keeps the connection open.
std::optional<std::string> ipcBusyAnswerOf(const files::FileDescriptor& fd) {
    // Collects what has come without waiting, until the stream ends or recv() reports an error.
    FrameDecoder decoder;
    std::uint8_t buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
    // errno has a meaning here after a negative result alone, and it is read before later calls
    // can change it.
    const bool closed = n == 0 || errno == ECONNRESET;
    std::optional<SecureBuffer> payload = decoder.next();
    if (!closed || !payload) return std::nullopt;
    return decodeResponse(payload->view()).error;
}

// Sends a whole request on a fresh connection and runs the server's ready work: the response's
// data, or none when the server answered nothing.
std::optional<std::string> ipcAnsweredAtOnce(TestExecutor& test,
                                             const std::filesystem::path& path) {
    auto client = ipcRawClient(path);
    SecureBuffer frame = encodeFrame(ipcBytes("{}"));
    EXPECT_EQ(::write(client.get(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
    // The thread of the client also runs the server, so the order is fixed: write the request, run
    // the server, then read without waiting.
    test.runReady();
    FrameDecoder decoder;
    // Room for a short answer: {"data":"ok"} is 13 bytes, with 4 of header. A frame above 64 bytes
    // would stay incomplete and be taken for no answer.
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
    auto payload = decoder.next();
    if (!payload) return std::nullopt;
    return decodeResponse(payload->view()).data;
}

RequestHandler ipcAnswerOK() {
    // Looks at neither the peer nor the request, so "ok" shows that a whole frame was accepted and
    // no more than that.
    return [](Peer, SecureBuffer) -> asio::awaitable<SecureBuffer> {
        co_return encodeResponse(Response{"ok", std::nullopt});
    };
}

TEST(LocalIpcServerLimits, HalfAFrameIsDroppedAfterTheRequestTimeAndExtraConnectionsAtOnce) {
    IpcTemporaryFolder folder;
    TestExecutor test;
    const auto path = folder.path() / "control";
    ServerLimits limits;
    limits.maxConnections = 2;
    limits.busyError = "Busy.";
    auto server = Server::listen(test.executor(), path, acceptExecutables({ownExecutable()}),
                                 ipcAnswerOK(), std::move(limits));
    std::vector<files::FileDescriptor> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ipcRawClient(path));
        // The header promises 9 bytes and one arrives, so the request stays incomplete.
        const std::uint8_t half[] = {0, 0, 0, 9, '{'};
        ASSERT_EQ(::write(clients.back().get(), half, sizeof half), 5);
        // Run after each client, so that the server takes them in this order and the third is the
        // one beyond the limit of two.
        test.runReady();
    }
    EXPECT_EQ(server->openConnections(), 2u);
    EXPECT_FALSE(ipcClosedByServer(clients[0]));
    EXPECT_EQ(ipcBusyAnswerOf(clients[2]), "Busy.");  // the third, beyond the limit

    // The request time is left at its default; 9999 ms and then 1 ms more show it to be exactly 10
    // seconds. No real time passes.
    test.advance(9999ms);
    EXPECT_EQ(server->openConnections(), 2u);
    EXPECT_FALSE(ipcClosedByServer(clients[0]));
    test.advance(1ms);
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_TRUE(ipcClosedByServer(clients[0]));
    EXPECT_TRUE(ipcClosedByServer(clients[1]));

    // A whole request on a fresh connection is still served.
    EXPECT_EQ(ipcAnsweredAtOnce(test, path), "ok");
    server->close();
    // Lets the work left by close() end while the executor still exists.
    test.runReady();
}

// Closing stops the accepting at once, but each connection accepted before is still served: the
// wait for them ends when the last has its answer or has gone, and not while one is open.
TEST(LocalIpcServerLimits, TheWaitAfterClosingEndsWhenEveryAcceptedConnectionHasEnded) {
    IpcTemporaryFolder folder;
    TestExecutor test;
    const auto path = folder.path() / "control";
    // The handler captures a copy of the gate, yet completing the original lets it go on: copies
    // share one state.
    const Gate<bool> release;
    auto server = Server::listen(test.executor(), path, acceptExecutables({ownExecutable()}),
                                 [release](Peer, SecureBuffer) -> asio::awaitable<SecureBuffer> {
                                     co_await awaitGate(release);
                                     co_return encodeResponse(Response{"late", std::nullopt});
                                 });
    // Two kinds of open connection: this one sends a complete request, which the handler holds
    // back at the gate, and the silent one sends nothing.
    auto answered = ipcRawClient(path);
    SecureBuffer frame = encodeFrame(ipcBytes("{}"));
    ASSERT_EQ(::write(answered.get(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
    auto silent = ipcRawClient(path);
    test.runReady();
    ASSERT_EQ(server->openConnections(), 2u);

    server->close();
    test.runReady();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    // 0 ms asks without waiting. A longer wait would block the thread that has to serve the
    // connections, and so could not see them end.
    EXPECT_FALSE(server->waitForConnections(0ms));

    // The waiting request's answer is still written to its peer.
    release.complete(true);
    test.runReady();
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(answered.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    FrameDecoder decoder;
    decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
    const auto payload = decoder.next();
    ASSERT_TRUE(payload);
    EXPECT_EQ(decodeResponse(payload->view()).data, "late");
    // The answered connection has ended by itself, although its client still holds the descriptor;
    // the one left is the silent one.
    EXPECT_EQ(server->openConnections(), 1u);
    EXPECT_FALSE(server->waitForConnections(0ms));

    // The silent one holds the wait until it goes.
    silent.reset();
    // The server learns of the closed stream when its pending read is run.
    test.runReady();
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_TRUE(server->waitForConnections(0ms));
}

// Silent connections from other programs, whether one process opens them all or many share
// them, leave the reserved peer (this program) its connections, and one process leaves the
// others theirs.
TEST(LocalIpcServerLimits, FloodsOfSilentConnectionsLeaveRoomForReservedPeersAndOtherProcesses) {
    const std::filesystem::path python = testing_support::SocketHolders::program();
    struct Flood {
        int processes;
        int connectionsEach;
        std::size_t held;           // connections the server keeps of the flood
        bool anotherProcessGetsIn;  // the flood leaves room for a further process of its kind
    };
    // One process asks for 64 places and keeps its 8. Sixteen processes ask for 4 each, below that
    // limit, and together keep 56; with the 8 reserved places that makes a default total of 64.
    const Flood floods[] = {{1, 64, 8, true}, {16, 4, 56, false}};
    for (const Flood& flood : floods) {
        SCOPED_TRACE(::testing::Message() << flood.processes << " processes");
        IpcTemporaryFolder folder;
        TestExecutor test;
        const auto path = folder.path() / "control";
        ServerLimits limits;
        limits.reservedConnections = 8;
        // python3 is accepted by the server but has no reserved places; this program has both.
        limits.reservedFor = acceptExecutables({ownExecutable()});
        limits.maxPerProcess = 8;
        limits.busyError = "Busy.";
        auto server =
            Server::listen(test.executor(), path, acceptExecutables({ownExecutable(), python}),
                           ipcAnswerOK(), std::move(limits));

        testing_support::SocketHolders holders(path, flood.processes, flood.connectionsEach);
        test.runReady();
        EXPECT_EQ(server->openConnections(), flood.held);
        {
            // This connection ends with the block, so it does not hold a place during the checks
            // that follow.
            testing_support::SocketHolders another(path, 1, 1);
            test.runReady();
            EXPECT_EQ(server->openConnections(), flood.held + (flood.anotherProcessGetsIn ? 1 : 0));
        }

        EXPECT_EQ(ipcAnsweredAtOnce(test, path), "ok");
        // The reserved peer's own connections have the same limit per process.
        const std::size_t before = server->openConnections();
        std::vector<files::FileDescriptor> own;
        // Nine connections against a limit of eight: own[7] is the last one held and own[8] the
        // first one refused. After the larger flood these eight live on the reserved places.
        for (int i = 0; i < 9; ++i)
            own.push_back(ipcRawClient(path));
        test.runReady();
        EXPECT_EQ(server->openConnections(), before + 8);
        EXPECT_FALSE(ipcClosedByServer(own[7]));
        EXPECT_EQ(ipcBusyAnswerOf(own[8]), "Busy.");
        server->close();
        test.runReady();
    }
}

// Requests still arriving on shared connections hold no more memory in all than the limit, and
// no buffer much more than what has arrived: past the limit a connection is read no further until
// another request is whole or dropped. Without a busy sentence a connection past a limit still
// gets no byte.
TEST(LocalIpcServerLimits, RequestsStillArrivingHoldAtMostTheSharedMemory) {
    IpcTemporaryFolder folder;
    TestExecutor test;
    const auto path = folder.path() / "control";
    constexpr std::size_t frame = 256 * 1024;
    constexpr std::size_t sent = 200 * 1024;
    ServerLimits limits;
    // 2 * 204800 + 102400 = 512000 bytes: two of the requests fit, while a third would make
    // 614400.
    limits.maxPendingRequestBytes = 2 * sent + sent / 2;
    limits.maxPerProcess = 3;
    auto server = Server::listen(test.executor(), path, acceptExecutables({ownExecutable()}),
                                 ipcAnswerOK(), std::move(limits));
    // `count` bytes of white space of a frame, after its header when `first`.
    const auto send = [&](const files::FileDescriptor& client, std::size_t count, bool first) {
        // 256 KiB is 0x40000, so the second byte is 4 and the others are zero. Built this way, the
        // header is right for multiples of 65536 below 16 MiB; another frame size would need the
        // lower bytes as well.
        const std::uint8_t header[] = {0, static_cast<std::uint8_t>(frame >> 16), 0, 0};
        if (first) ASSERT_EQ(::write(client.get(), header, sizeof header), 4);
        const std::string spaces(count, ' ');
        // The write comes before runReady() on the same thread, so count has to fit into the
        // socket's buffer; otherwise the write would block with nobody to read.
        ASSERT_EQ(::write(client.get(), spaces.data(), count), static_cast<ssize_t>(count));
        test.runReady();
    };
    std::vector<files::FileDescriptor> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(ipcRawClient(path));
    // A step at first, then what has arrived.
    send(clients[0], 1000, true);
    // 1000 bytes have come, and the buffer starts with a step of 65536 rather than the 262144 that
    // the header announces.
    EXPECT_EQ(server->pendingRequestBytes(), 64 * 1024u);
    send(clients[0], sent - 1000, false);
    EXPECT_EQ(server->pendingRequestBytes(), sent);
    send(clients[1], sent, true);
    EXPECT_EQ(server->pendingRequestBytes(), 2 * sent);
    // No room for the third request's bytes: they stay unread.
    send(clients[2], sent, true);
    EXPECT_EQ(server->pendingRequestBytes(), 2 * sent);
    const files::FileDescriptor fourth = ipcRawClient(path);
    test.runReady();
    // A fourth connection is over the limit of 3 per process; busyError is unset, hence the close
    // without an answer.
    EXPECT_TRUE(ipcClosedByServer(fourth));
    // The first request ends and is answered; the third is read in its place.
    const std::string rest = std::string(frame - sent - 2, ' ') + "{}";
    // The rest is 57342 spaces and {}, 57344 bytes, which with the 204800 sent before fill the
    // announced 262144 exactly.
    ASSERT_EQ(::write(clients[0].get(), rest.data(), rest.size()),
              static_cast<ssize_t>(rest.size()));
    test.runReady();
    FrameDecoder decoder;
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(clients[0].get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
    const std::optional<SecureBuffer> answer = decoder.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(decodeResponse(answer->view()).data, "ok");
    // 204800 bytes were given back by the first request and 204800 taken by the third, so the sum
    // is as before.
    EXPECT_EQ(server->pendingRequestBytes(), 2 * sent);
    // Requests dropped give their memory back.
    clients.clear();
    // The server gives the buffers back when it runs and finds the connections closed, not at the
    // moment the clients go.
    test.runReady();
    EXPECT_EQ(server->pendingRequestBytes(), 0u);
    server->close();
    test.runReady();
}

}  // namespace
}  // namespace corvane::local_ipc
