// Remote files end to end on 127.0.0.1: the phone's client session sends commands on "CVF1"
// streams, the test plays the app side on the host's remote file queue, grants become transfer
// tickets, and bodies move over "/files/" to the session's transfer, to curl and to raw requests.
// The host runs on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/https/http.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport::remote_files_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel_test::Envelope;
using channel_test::eventually;
using test::failureOf;

// The uppercase letters matter: the grant limits below pass the same id in lowercase and expect a
// refusal.
constexpr std::string_view operationID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the content can be read by other
// processes, such as curl, once the call returns.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A linear congruential generator that relies on unsigned wrap-around. It takes the top byte
// because the low bits of such a generator repeat after short cycles. The seed is fixed, so equal
// sizes give equal text, starting with byte 211, and a misplaced offset shows up as different
// content.
std::string patternText(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Returns what the command printed to standard output, binary bytes included, because append takes
// the count and does not stop at a zero byte. The exit status is dropped, so a caller that needs
// it has the shell echo it. A pipe that cannot be opened gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

RemoteFileCommand command(const std::string& text) {
    return json::decode<RemoteFileCommand>(text);
}

// The Mac store's reply naming a transfer file.
std::string transferReply(const fs::path& path, std::int64_t bytes, const std::string& hash,
                          bool upload) {
    // Doubled braces are literal braces to fmt. The path is inserted without JSON escaping, so it
    // must contain no quote or backslash.
    return fmt::format(
        R"({{"accepted":true,"state":"ready","transferPath":"{}","transferBytes":{},)"
        R"("transferSHA256":"{}","transferUpload":{}}})",
        path.string(), bytes, hash, upload ? "true" : "false");
}

// A host with file uploads switched on and a paired client session, plus helpers for both ends. A
// test usually starts answerNext, which takes one request on another thread, and then blocks in
// send until the answer arrives. rawStream goes round the client's own checks, grantFor turns an
// app reply into a ticket without a stream, and request talks to the file server directly.
class RemoteFilesTest : public ClientFixture {
  protected:
    // The process id separates test processes running at the same time, and the counter separates
    // tests within one process.
    RemoteFilesTest()
        : root_(fs::temp_directory_path() /
                fmt::format("corvane-remote-files-{}-{}", ::getpid(), counter_++)) {
        fs::create_directories(root_);
        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = (root_ / "uploads").string();
        startHost({}, authenticationHandlers(), std::move(options));
        session_ = pairedSession();
        // Commands and file transfers both hang on this switch: while it is off, commands get a
        // fixed refusal and "/files/" answers 404.
        server_->setTerminalsAvailable(true);
    }
    ~RemoteFilesTest() override {
        // The order matters: the task uses the server's queue, so it is awaited before the server
        // closes, and the folder goes last. The error_code overload keeps a failed removal from
        // throwing out of the destructor.
        if (appSide_.valid()) appSide_.wait();
        if (server_) server_->close();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    RemoteFileQueue& queue() { return server_->channels().remoteFileRequests; }

    // The app side: takes the next request and answers it with `reply` (none: leaves it).
    void answerNext(std::optional<std::string> reply) {
        // The reply is captured by value because the task outlives this call. Assigning over an
        // earlier future from std::async waits for that task, so two takers do not overlap.
        appSide_ = std::async(std::launch::async, [this, reply] {
            auto received = queue().receive(withTimeout(Context::background(), 20s).context);
            // When nothing arrives in time the task ends quietly and the fields below keep their
            // earlier values.
            if (!received.ok()) return;
            // These fields are written on the task's thread. A test must wait on appSide_ before
            // reading them, which is what orders the accesses.
            taken_ = received.value->requestID;
            controller_ = received.value->controllerID;
            takenCommand_ = json::encode(received.value->command);
            if (reply) (void)queue().complete(taken_, json::RawValue{*reply});
        });
    }

    // Blocks until the host has replied. An empty pin stands for the fixture's own.
    std::string send(const std::string& text, std::string_view pin = {}) {
        SecureBuffer reply =
            session_->remoteFileCommand(clientContext(), pin.empty() ? pin_ : pin, command(text));
        return std::string(asText(reply.view()));
    }

    // A stream written by hand: the magic and `body`, then the end of the sending side.
    std::unique_ptr<quic::Stream> rawStream(std::string_view body) {
        // Uses the session's existing connection, so the host sees the same controller, but skips
        // remoteFileCommand. That is how malformed or oversized commands can reach the host at
        // all.
        auto stream = session_->connection().openStream(test::within(10s));
        if (!stream) return nullptr;
        std::string bytes = "CVF1" + std::string(body);
        (void)stream.value()->write(test::within(10s), asBytes(bytes));
        (void)stream.value()->closeWrite();
        return std::move(stream.value());
    }
    // Tells two outcomes apart: nullopt when reading failed, and an empty string when the host
    // closed the stream without an answer.
    static std::optional<std::string> readReply(quic::Stream& stream) {
        auto read = stream.readAll(test::within(20s), 2 * 1024 * 1024);
        if (!read) return std::nullopt;
        return std::string(asText(*read));
    }

    // Waits until a timer is due `limit` after now on the host's clock.
    bool timerDueIn(std::chrono::nanoseconds limit) {
        // Call this before advancing the clock. The host sets its timers on other threads, and
        // advancing too early would let a 5 s timer start from the later time, due at 10 s and not
        // at 5 s. The due time is computed once, so the clock must stand still while this waits.
        const MonotonicTime due = hostClock_.monotonicNow() + limit;
        return eventually([&] { return hostClock_.nextTimer() == due; });
    }

    // Skips the command stream and hands the reply straight to the server. A refused grant leaves
    // as an exception, which tests catch with failureOf.
    RemoteFileGrant grantFor(const std::string& reply,
                             const std::string& id = std::string(operationID)) {
        const std::string granted =
            server_->authorizeRemoteFileTransfer(reply, phone_.clientID, id);
        // Decodes the "grant" member alone. The reply has to be one that names a transfer, since
        // the member is dereferenced directly.
        return json::decode<RemoteFileGrant>(
            json::Document::parse(granted).root().find("grant")->dump());
    }

    std::uint16_t filesPort() { return server_->fileUploads()->port(); }

    // One request on its own pinned connection.
    struct Reply {
        // Stays 0 when no response could be read, which matches no HTTP status a test expects.
        int status = 0;
        https::HttpHeaders headers;
        std::string body;
    };
    Reply request(std::string_view method, const std::string& target, const std::string& token,
                  https::HttpHeaders extra = {}, std::optional<std::string> body = std::nullopt) {
        Context ctx = test::within(20s);
        auto socket = https::SocketStream::connect(ctx, "127.0.0.1", filesPort());
        EXPECT_TRUE(socket);
        if (!socket) return {};
        https::TlsClientOptions tls;
        // The host's certificate is pinned, so the connection does not depend on the system's
        // certificate authorities.
        tls.pinnedCertificate = server_->fileUploads()->certificate();
        tls.alpn = {"http/1.1"};
        auto stream = https::TlsStream::connect(ctx, std::move(socket.value()), tls);
        EXPECT_TRUE(stream);
        if (!stream) return {};
        https::HttpClientConnection http(*stream.value());
        extra.push_back({"Authorization", "Bearer " + token});
        std::optional<std::uint64_t> length;
        // An empty body that is present is announced with length 0, while nullopt announces no
        // length.
        if (body) length = body->size();
        EXPECT_FALSE(http.writeRequest(ctx, method, target, extra, length));
        // The write result is ignored because the host may refuse a request before it has read the
        // whole body. The response read next is what counts.
        if (body && !body->empty()) (void)http.writeBody(ctx, asBytes(*body));
        // The reader must know about HEAD, since such a response can announce a length without a
        // body following.
        auto head = http.readResponse(ctx, method == "HEAD");
        if (!head) return {};
        Reply reply{head.value().status, head.value().headers, {}};
        auto content = http.readWholeBody(ctx, 4 << 20);
        // If the body cannot be read, the status and headers are still returned with an empty
        // body.
        if (content) reply.body = std::string(asText(*content));
        return reply;
    }

    static inline int counter_ = 0;
    fs::path root_;
    std::shared_ptr<ClientSession> session_;
    std::future<void> appSide_;
    std::string taken_;
    std::string controller_;
    std::string takenCommand_;
};

TEST_F(RemoteFilesTest, CommandsReachTheAppSideAndRefusalsNeedNoHost) {
    // The command passes through with every member, the controller from the connection.
    answerNext(R"({"accepted":true,"entries":[]})");
    EXPECT_EQ(send(R"({"action":"list","path":"/home","hidden":false})"),
              R"({"accepted":true,"entries":[]})");
    appSide_.wait();
    EXPECT_EQ(controller_, phone_.clientID);
    // Compares decoded fields and not text, because the expected command lists its members in
    // another order.
    EXPECT_EQ(command(takenCommand_).fields,
              command(R"({"action":"list","hidden":false,"path":"/home"})").fields);
    // A reply with accepted false comes back as it is.
    answerNext(R"({"accepted":false,"code":"missing","error":"gone"})");
    EXPECT_EQ(send(R"({"action":"info","path":"/x"})"),
              R"({"accepted":false,"code":"missing","error":"gone"})");
    appSide_.wait();

    // Refused on the phone before any stream: the shape, then the Mac's pin.
    EXPECT_EQ(failureOf([&] { send(R"({"action":"download","path":"/a"})"); }),
              errRemoteFileCommandInvalid);
    EXPECT_EQ(failureOf([&] { send(R"({"action":"locations"})", "AAAA"); }),
              errRemoteFileOtherHost);
    // Shows that neither refused command got as far as the app side's queue.
    EXPECT_EQ(queue().pendingCount(), 0u);

    // The same invalid command written by hand gets no reply, and the session call sees that.
    auto raw = rawStream(R"({"action":"download","path":"/a"})");
    ASSERT_TRUE(raw);
    // An empty string and not nullopt: the host ended the stream in an orderly way, just without a
    // reply.
    EXPECT_EQ(readReply(*raw), "");
    EXPECT_EQ(queue().pendingCount(), 0u);

    // Terminals and Files off: the fixed refusal, nothing queued.
    server_->setTerminalsAvailable(false);
    EXPECT_EQ(send(R"({"action":"locations"})"), terminalsOffRefusal);
    EXPECT_EQ(queue().pendingCount(), 0u);
}

TEST_F(RemoteFilesTest, CommandSizeAndInFlightLimits) {
    // Whitespace makes a valid command of exactly 1 MiB; one byte more gets no reply.
    const std::string small = R"({"action":"locations"})";
    // JSON allows whitespace after the value, so padding changes the size of the command without
    // changing its meaning.
    auto exact = rawStream(small + std::string(maximumRemoteFileCommandBytes - small.size(), ' '));
    ASSERT_TRUE(exact);
    // This command has to be queued first, because it is one of the sixteen counted below.
    ASSERT_TRUE(eventually([&] { return queue().pendingCount() == 1; }));
    auto over =
        rawStream(small + std::string(maximumRemoteFileCommandBytes + 1 - small.size(), ' '));
    ASSERT_TRUE(over);
    EXPECT_EQ(readReply(*over), "");

    // Sixteen wait for the app side; a seventeenth is told at once that the host is busy.
    std::vector<std::unique_ptr<quic::Stream>> waiting;
    // Fifteen more, together with the exact-size command, make sixteen.
    for (int i = 0; i < 15; ++i)
        waiting.push_back(rawStream(small));
    ASSERT_TRUE(eventually([&] { return queue().pendingCount() == 16; }));
    auto seventeenth = rawStream(small);
    ASSERT_TRUE(seventeenth);
    EXPECT_EQ(readReply(*seventeenth), hostBusyReply);
    EXPECT_EQ(queue().pendingCount(), 16u);

    // Nobody takes them: after 5 s every stream closes unanswered.
    ASSERT_TRUE(timerDueIn(5s));
    hostClock_.advance(5s);
    EXPECT_EQ(readReply(*exact), "");
    for (auto& stream : waiting)
        EXPECT_EQ(readReply(*stream), "");
    EXPECT_EQ(queue().pendingCount(), 0u);
}

// Not answered within 25 s of its take: the phone hears that the computer is still working on it,
// and the answer that comes later has expired.
TEST_F(RemoteFilesTest, AnAnswerAfterTwentyFiveSecondsHasExpired) {
    auto raw = rawStream(R"({"action":"locations"})");
    ASSERT_TRUE(raw);
    // Takes the request off the queue without answering it, which leaves the shorter wait for a
    // taker behind and begins the 25 s.
    answerNext(std::nullopt);
    appSide_.wait();
    // The limit is measured from the take, so the task must have finished before the timer is
    // looked for.
    ASSERT_TRUE(timerDueIn(25s));
    hostClock_.advance(26s);
    EXPECT_EQ(readReply(*raw), hostStillWorkingReply);
    // complete returns its error instead of throwing it, so a late answer is an ordinary result
    // for the app side to handle.
    const std::optional<Error> late = queue().complete(taken_, json::RawValue{"{}"});
    ASSERT_TRUE(late);
    EXPECT_STREQ(late->what(), "remote file request expired");
}

TEST_F(RemoteFilesTest, GrantsShareTicketsByOwnerIdPathAndBody) {
    const std::string hash(64, 'a');
    const std::string other(64, 'b');
    const RemoteFileGrant first = grantFor(transferReply(root_ / "a", 5, hash, false));
    EXPECT_EQ(first.token.size(), 43u);
    EXPECT_EQ(first.port, filesPort());
    EXPECT_EQ(first.certificate, server_->fileUploads()->certificate());
    EXPECT_EQ(first.id, operationID);
    // An identical reply gets the existing ticket back, so a phone that asks again keeps a working
    // token.
    EXPECT_EQ(grantFor(transferReply(root_ / "a", 5, hash, false)).token, first.token);
    EXPECT_NE(grantFor(transferReply(root_ / "b", 5, hash, false)).token, first.token);
    // The same path with another size or digest: the old ticket would serve the wrong body.
    const std::string resized = grantFor(transferReply(root_ / "a", 6, hash, false)).token;
    EXPECT_NE(resized, first.token);
    // Differs from the resized ticket in its digest alone, so the size cannot be what sets the two
    // apart.
    EXPECT_NE(grantFor(transferReply(root_ / "a", 6, other, false)).token, resized);

    // The transfer members are gone from what the phone sees.
    const std::string granted = server_->authorizeRemoteFileTransfer(
        transferReply(root_ / "a", 5, hash, false), phone_.clientID, std::string(operationID));
    EXPECT_EQ(granted.find("transferPath"), std::string::npos);
    EXPECT_NE(granted.find(R"("state":"ready")"), std::string::npos);

    // Limits of a grant.
    const struct {
        // The sizes come in pairs one byte apart: uploads end at 2,097,152 bytes, which is 2 MiB,
        // and downloads at 262,144,000, which is 250 MiB. The other refusals are a negative size,
        // a digest of three characters and an id in lowercase.
        std::string reply;
        std::string id;
        bool granted;
    } cases[] = {
        {transferReply(root_ / "u", 2'097'152, hash, true), std::string(operationID), true},
        {transferReply(root_ / "u", 2'097'153, hash, true), std::string(operationID), false},
        {transferReply(root_ / "d", 262'144'000, hash, false), std::string(operationID), true},
        {transferReply(root_ / "d", 262'144'001, hash, false), std::string(operationID), false},
        {transferReply(root_ / "d", -1, hash, false), std::string(operationID), false},
        {transferReply(root_ / "d", 1, "abc", false), std::string(operationID), false},
        {transferReply(root_ / "d", 1, hash, false), "6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string error = failureOf(
            [&] { server_->authorizeRemoteFileTransfer(c.reply, phone_.clientID, c.id); });
        EXPECT_EQ(error, c.granted ? "no error" : std::string(errInvalidFileGrant));
    }
}

TEST_F(RemoteFilesTest, TicketCountAndCommittedSaves) {
    const std::string hash(64, 'c');
    // An upload ticket, while the ones made in the loop are downloads. They share one operation id
    // and differ by path.
    const std::string first = grantFor(transferReply(root_ / "f0", 1, hash, true)).token;
    // Existing so far: "f0". Fill up to 512.
    for (int i = 1; i < 512; ++i)
        (void)grantFor(transferReply(root_ / fmt::format("f{}", i), 1, hash, false));
    EXPECT_EQ(failureOf([&] { grantFor(transferReply(root_ / "new", 1, hash, false)); }),
              errTooManyFileTransfers);
    // A reply that matches an existing ticket needs no new place, so it succeeds even when the
    // table is full.
    EXPECT_EQ(grantFor(transferReply(root_ / "f0", 1, hash, true)).token, first);

    // A committed save ends the upload ticket, and its reply passes unchanged.
    const std::string saved = R"({"accepted":true,"state":"saved"})";
    EXPECT_EQ(
        server_->authorizeRemoteFileTransfer(saved, phone_.clientID, std::string(operationID)),
        saved);
    // Even the right token gets a 404 here, because the ticket behind it is gone.
    EXPECT_EQ(request("HEAD", fmt::format("/files/{}", operationID), first).status, 404);
    // The save also freed a place: 511 tickets were left, so this grant makes the 512th.
    EXPECT_NE(grantFor(transferReply(root_ / "f0", 1, hash, true)).token, first);

    // Through the stream, a grant that cannot be made becomes the fixed refusal.
    answerNext(transferReply(root_ / "big", 2'097'153, hash, true));
    EXPECT_EQ(send(fmt::format(R"({{"action":"prepareSave","id":"{}","path":"/a"}})", operationID)),
              remoteFileTransferRefusal);
}

TEST_F(RemoteFilesTest, DownloadsServeFromTheAskedOffset) {
    const std::string content = patternText(600'000);
    const fs::path file = root_ / "doc.bin";
    writeFile(file, content);
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    const RemoteFileGrant grant =
        grantFor(transferReply(file, size, sha256Hex(asBytes(content)), false));
    const std::string url = fmt::format("https://127.0.0.1:{}/files/{}", filesPort(), operationID);
    // The -k option lets curl accept the host's certificate without a known authority. The token
    // goes in the Authorization header, as it does in the session's own transfer requests.
    auto curl = [&](const std::string& query) {
        return run(fmt::format("curl -k -s -H 'Authorization: Bearer {}' '{}{}'", grant.token, url,
                               query));
    };
    // Discards the body and prints just the status code.
    auto status = [&](const std::string& query, const std::string& method = "GET") {
        return run(
            fmt::format("curl -k -s -o /dev/null -w '%{{http_code}}' -X {} "
                        "-H 'Authorization: Bearer {}' '{}{}'",
                        method, grant.token, url, query));
    };
    EXPECT_EQ(curl(""), content);
    EXPECT_EQ(curl("?offset=300001"), content.substr(300001));
    // An offset equal to the size is valid and gives an empty body with status 200, so a client
    // that already has the whole file gets no error. One byte further is a 416.
    EXPECT_EQ(curl(fmt::format("?offset={}", size)), "");
    EXPECT_EQ(status(fmt::format("?offset={}", size)), "200");
    // An offset that is not a number is ignored, and the whole file is served.
    EXPECT_EQ(curl("?offset=abc"), content);
    EXPECT_EQ(status(fmt::format("?offset={}", size + 1)), "416");
    EXPECT_EQ(status("?offset=-1"), "416");
    // Made of digits but larger than 64 bits can hold. It is treated as out of range and not
    // ignored like "abc".
    EXPECT_EQ(status("?offset=99999999999999999999"), "416");
    EXPECT_EQ(status("", "PUT"), "405");
    // Another path, or no token: the same not-found.
    EXPECT_EQ(run(fmt::format("curl -k -s -H 'Authorization: Bearer {}' "
                              "https://127.0.0.1:{}/files/other",
                              grant.token, filesPort())),
              "404 page not found\n");
    EXPECT_EQ(run(fmt::format("curl -k -s {}", url)), "404 page not found\n");

    // The session's transfer: a fresh copy, a partial one continued, a longer one redone.
    const fs::path local = root_ / "local.bin";
    session_->transferRemoteFile(clientContext(), grant, local.string());
    EXPECT_EQ(readFile(local), content);
    // The 1000 bytes are a true prefix of the file, so continuing after them gives the right
    // digest.
    writeFile(local, content.substr(0, 1000));
    session_->transferRemoteFile(clientContext(), grant, local.string());
    EXPECT_EQ(readFile(local), content);
    writeFile(local, content + "tail");
    session_->transferRemoteFile(clientContext(), grant, local.string());
    EXPECT_EQ(readFile(local), content);
    // A damaged partial file fails its digest and is emptied for the next try.
    writeFile(local, "XYZ");
    EXPECT_EQ(
        failureOf([&] { session_->transferRemoteFile(clientContext(), grant, local.string()); }),
        errDocumentChecksumMismatch);
    EXPECT_EQ(fs::file_size(local), 0u);

    // A named pipe put in the file's place is not served, and does not hold the server in the open.
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(status(""), "404");
    fs::remove(file);
    // Puts the file back, so that the 404s below come from the switch and the lifetime and not
    // from a missing file.
    writeFile(file, content);

    // Off with the switch, and after 30 minutes even with the right token.
    server_->setTerminalsAvailable(false);
    EXPECT_EQ(status(""), "404");
    server_->setTerminalsAvailable(true);
    // Exactly at the end of its lifetime the ticket still works, and one second later it does not.
    // The 200 also shows that the ticket outlived the switch being off.
    hostClock_.advance(remoteFileTicketLifetime);
    EXPECT_EQ(status(""), "200");
    hostClock_.advance(1s);
    EXPECT_EQ(status(""), "404");
}

TEST_F(RemoteFilesTest, SwitchingOffMidDownloadEndsTheBodyShort) {
    // curl reads slowly, so the host is still sending when the switch goes off; the pieces it had
    // written still arrive, then the body ends short of the file.
    const std::string content = patternText(32 << 20);
    const fs::path file = root_ / "large.bin";
    writeFile(file, content);
    const RemoteFileGrant grant = grantFor(transferReply(
        file, static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content)), false));
    const fs::path local = root_ / "fetched.bin";
    auto fetched = std::async(std::launch::async, [&] {
        return run(
            fmt::format("curl -k -s --limit-rate 4M -o '{}' -H 'Authorization: Bearer {}' "
                        "'https://127.0.0.1:{}/files/{}'; echo $?",
                        local.string(), grant.token, filesPort(), operationID));
    });
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        // On failure file_size returns the largest possible value, which would pass the comparison
        // while the file does not exist yet. The error check rules that out.
        return fs::file_size(local, ignored) >= remoteFileDownloadPieceBytes * 4 && !ignored;
    }));
    server_->setTerminalsAvailable(false);
    // The digits come from the shell's echo, since run does not return an exit status.
    EXPECT_EQ(fetched.get(), "18\n") << "curl's exit status: a partial body";
    const std::string received = readFile(local);
    EXPECT_LT(received.size(), content.size());
    // What did arrive must be an unbroken beginning of the file, so that a later transfer can
    // continue from it.
    EXPECT_EQ(received, content.substr(0, received.size()));
}

TEST_F(RemoteFilesTest, UploadsAppendAtTheHostOffset) {
    // Larger than the 1 MiB that one PATCH may carry, so the session has to send the draft in more
    // than one piece.
    const std::string draft = patternText(1'500'000);
    const std::string hash = sha256Hex(asBytes(draft));
    const fs::path target = root_ / "draft.part";
    const RemoteFileGrant grant =
        grantFor(transferReply(target, static_cast<std::int64_t>(draft.size()), hash, true));
    const std::string path = fmt::format("/files/{}", operationID);
    auto patch = [&](std::int64_t offset, std::string body) {
        return request("PATCH", path, grant.token, {{"Upload-Offset", std::to_string(offset)}},
                       std::move(body))
            .status;
    };
    // The target does not exist yet, and the host still answers as for an upload that has not
    // begun.
    EXPECT_EQ(request("HEAD", path, grant.token).status, 204);
    EXPECT_EQ(patch(0, draft.substr(0, 10)), 204);
    EXPECT_EQ(patch(9, draft.substr(10, 10)), 409);  // one below the file's size
    // The offset is right and the grant has 1,499,990 bytes left, so it is the size of the piece,
    // one byte over 1 MiB, that is refused.
    EXPECT_EQ(patch(10, std::string(1'048'577, 'x')), 409);
    // The ticket's direction decides the methods: an upload ticket refuses GET, just as the
    // download ticket above refused PUT.
    EXPECT_EQ(request("GET", path, grant.token).status, 405);
    const Reply head = request("HEAD", path, grant.token);
    // Still 10, so the refused pieces wrote nothing.
    EXPECT_EQ(https::findHeader(head.headers, "Upload-Offset"), "10");
    EXPECT_EQ(https::findHeader(head.headers, "Cache-Control"), "no-store");

    // The session's upload continues from the host's offset.
    const fs::path local = root_ / "draft.txt";
    writeFile(local, draft);
    session_->transferRemoteFile(clientContext(), grant, local.string());
    EXPECT_EQ(readFile(target), draft);
    // More than the grant has left is refused.
    EXPECT_EQ(patch(static_cast<std::int64_t>(draft.size()), "x"), 409);

    // A draft changed after the grant is not sent.
    fs::remove(target);
    writeFile(local, draft + "!");
    EXPECT_EQ(
        failureOf([&] { session_->transferRemoteFile(clientContext(), grant, local.string()); }),
        errLocalDraftChanged);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(RemoteFilesTest, AServerWithAnotherCertificateIsRefused) {
    const std::string key = (root_ / "other.key").string();
    const std::string certificate = (root_ / "other.crt").string();
    ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ed25519 -nodes -keyout {} -out {} "
                                      "-days 1 -subj /CN=other >/dev/null 2>&1",
                                      key, certificate)
                              .c_str()),
              0);
    // Binding to port 0 lets the kernel pick a free port, and getsockname writes it back into
    // address. The socket is then closed so that openssl can listen there, and the same address
    // serves the connection attempts below.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const std::uint16_t port = ntohs(address.sin_port);
    const std::string portText = std::to_string(port);
    // The strings are built before the fork, so the child goes straight to exec. If openssl cannot
    // be started, _exit ends the child without running the test process's exit handlers.
    const pid_t server = ::fork();
    if (server == 0) {
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", portText.c_str(), "-tls1_3",
                 "-alpn", "http/1.1", "-cert", certificate.c_str(), "-key", key.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(server, 0);
    // A failing ASSERT returns from the test early, so a destructor stops the server. waitpid then
    // collects the child, which would otherwise remain as a zombie.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};
    // The child needs some time before it listens, and a successful connection is the sign that it
    // does.
    ASSERT_TRUE(eventually([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }));
    const std::string content = "hello";
    RemoteFileGrant grant =
        grantFor(transferReply(root_ / "h", 5, sha256Hex(asBytes(content)), false));
    // The rest of the grant stays valid and still carries the host's certificate, so the other
    // server's certificate is what fails.
    grant.port = port;
    EXPECT_EQ(failureOf([&] {
                  session_->transferRemoteFile(clientContext(), grant, (root_ / "copy").string());
              }),
              errDocumentCertificateChanged);
    // The grant still points to the other server, yet the error names the grant: the token's form
    // is checked before the certificate.
    grant.token = "bad token";
    EXPECT_EQ(failureOf([&] {
                  session_->transferRemoteFile(clientContext(), grant, (root_ / "copy").string());
              }),
              errInvalidDocumentGrant);
}

// Points into the text without copying it, so the text must outlive the call. No terminating zero
// is needed, because the length is passed separately.
const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
std::int32_t lengthOf(std::string_view text) {
    return static_cast<std::int32_t>(text.size());
}

TEST_F(RemoteFilesTest, ExportsCheckLengthsFirstThenRunOnTheHostAndTheSession) {
    // Without a host or a session, lengths and forms are refused first.
    EXPECT_EQ(Envelope(CorvaneCompleteRemoteFileRequest("x", bytesOf(""), 0)).error(),
              "Remote file reply is too large");
    const std::string big(maximumRemoteFileCommandBytes + 1, ' ');
    EXPECT_EQ(Envelope(CorvaneRemoteFileCommand(bytesOf(big), lengthOf(big), pin_.c_str())).error(),
              "Remote file command is too large");
    // Valid JSON, but an array where a command has to be an object.
    EXPECT_EQ(Envelope(CorvaneRemoteFileCommand(bytesOf("[1]"), 3, pin_.c_str())).error(),
              "Remote file command is invalid");

    // The host and the phone's session as the exports find them; a second pin names the same
    // session, which was connected to another Mac than that pin says.
    ManualClock operationClock;
    const std::string otherPin = "other-pin";
    {
        std::lock_guard lock(state().mutex);
        state().host = server_;
        state().clients[pin_].client = session_;
        state().clients[pin_].direct = true;
        state().clients[otherPin].client = session_;
        state().fileUploadClock = &operationClock;
    }
    // The state is shared by the whole process. Resetting it in a destructor keeps this host and
    // session from reaching later tests, even when an ASSERT ends this one early.
    struct Restore {
        std::string pin;
        std::string otherPin;
        ~Restore() {
            std::lock_guard lock(state().mutex);
            state().clients.erase(pin);
            state().clients.erase(otherPin);
            state().host.reset();
            state().fileUploads.clear();
            state().fileUploadClock = &systemClock();
        }
    } restore{pin_, otherPin};

    const std::string list = R"({"action":"list","path":"/"})";
    // The call blocks until the request is completed further down, so it needs its own thread.
    auto phone = std::async(std::launch::async, [&] {
        return Envelope(CorvaneRemoteFileCommand(bytesOf(list), lengthOf(list), pin_.c_str()))
            .text();
    });
    Envelope received(CorvaneReceiveRemoteFileRequest());
    ASSERT_TRUE(received.ok()) << received.text();
    EXPECT_EQ(received.insideString("remoteFileRequest", "controllerID"), phone_.clientID);
    const std::string id = received.insideString("remoteFileRequest", "requestID");
    EXPECT_EQ(id.size(), 22u);
    const std::string reply = R"({"accepted":true,"entries":[]})";
    EXPECT_TRUE(
        Envelope(CorvaneCompleteRemoteFileRequest(id.c_str(), bytesOf(reply), lengthOf(reply)))
            .ok());
    EXPECT_EQ(Envelope(phone.get()).member("remoteFileReply"), reply);
    // The first completion used up the request, so repeating its id is answered as for an expired
    // one.
    EXPECT_EQ(
        Envelope(CorvaneCompleteRemoteFileRequest(id.c_str(), bytesOf(reply), lengthOf(reply)))
            .error(),
        "remote file request expired");

    // With nothing queued, the receive waits 5 s on the host's clock. It then returns an error
    // code of its own, by which a polling caller can tell an idle wait from a failure.
    auto idle = std::async(std::launch::async,
                           [] { return Envelope(CorvaneReceiveRemoteFileRequest()).text(); });
    ASSERT_TRUE(timerDueIn(5s));
    hostClock_.advance(5s);
    EXPECT_EQ(idle.get(),
              R"({"ok":false,"error":"No pending request","errorCode":"receive-idle"})");

    // A transfer on an "upload" operation.
    const std::string content = patternText(70'000);
    const fs::path file = root_ / "export.bin";
    writeFile(file, content);
    const std::string grant = json::encode(grantFor(transferReply(
        file, static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content)), false)));
    const fs::path local = root_ / "export-copy.bin";
    auto transfer = [&](const std::string& grantText, const std::string& pin, const char* id) {
        // The transfer names an operation that must have begun under the same id, so each call
        // below brings a new id.
        EXPECT_TRUE(Envelope(CorvaneBeginFileUploadOperation(id, "upload", pin.c_str())).ok());
        return Envelope(CorvaneTransferRemoteFile(bytesOf(grantText), lengthOf(grantText),
                                                  local.c_str(), pin.c_str(), id));
    };
    const Envelope moved = transfer(grant, pin_, "1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_TRUE(moved.ok()) << moved.text();
    EXPECT_EQ(readFile(local), content);
    // One byte over 128 KiB, refused by its length or form before it can name a file.
    EXPECT_EQ(
        transfer(std::string(131'073, ' '), pin_, "2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").error(),
        "Invalid document grant");
    // The same grant has just worked, so the pin alone causes this refusal.
    EXPECT_EQ(transfer(grant, otherPin, "3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").error(),
              "Connect to the computer before transferring files");
}

}  // namespace
}  // namespace corvane::transport::remote_files_test
