// The file-upload exports end to end: the phone's client session and the host in this process,
// the operation registry on a manual clock.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel_test::Envelope;

// The refusal table in OperationsAreRegisteredOncePerKindAndPin needs an id of exactly 36 bytes.
// These three differ in their first digit, so an upload id passed where an operation id belongs
// would not match by chance.
constexpr const char* exportUploadID = "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* operationA = "6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* operationB = "7A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// The pointer borrows the text's storage and carries no terminator, so it goes together with
// lengthOf of the same text, which must outlive the exported call.
const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}
std::int32_t lengthOf(std::string_view text) {
    return static_cast<std::int32_t>(text.size());
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
// deflateBound covers the worst case, so a single deflate with Z_FINISH can complete, and
// total_out then gives the real length.
std::string gzipText(std::string_view data) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// An exported upload call works in two steps: begin registers an operation id for a kind and a
// pin, then the call claims that id. The calls find the host, the client and the clock through the
// process-wide state(), which SetUp fills and TearDown must empty again.
class UploadExports : public ClientFixture {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fmt::format("corvane-upload-exports-{}", ::getpid());
        // The root is made here because prepare writes body.gz straight into it, while the host
        // gets the subfolder "host".
        fs::create_directories(root_);
        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = (root_ / "host").string();
        startHost({}, authenticationHandlers(), std::move(options));
        server_->setClipboardAvailable(true);
        session_ = pairedSession();
        // The lock is held to the end of SetUp, so the host, the client and the clock appear in
        // the shared state together.
        std::lock_guard lock(state().mutex);
        state().host = server_;
        state().clients[pin_].client = session_;
        state().clients[pin_].direct = true;
        // The state keeps a bare pointer to a member of this fixture, so TearDown has to point it
        // back at the system clock before the fixture is destroyed.
        state().fileUploadClock = &operationClock_;
    }
    void TearDown() override {
        stopClientSession(pin_);
        {
            std::lock_guard lock(state().mutex);
            // The host is dropped only if it is still this fixture's own. The operations and the
            // clock pointer are reset under the same lock, so no operation of this test stays
            // behind with a clock that is going away.
            if (state().host == server_) state().host.reset();
            state().fileUploads.clear();
            state().fileUploadClock = &systemClock();
        }
        ClientFixture::TearDown();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Envelope begin(const char* id, const char* kind, const std::string& pin) {
        return Envelope(CorvaneBeginFileUploadOperation(id, kind, pin.c_str()));
    }

    // A one-file clipboard upload, its body written beside the host's folder.
    void prepare(const std::string& content) {
        // The manifest describes the upload twice: the file entry has the size and digest of the
        // unpacked content, gzipBytes and gzipSHA256 those of the compressed body. For "bounded"
        // the file entry says 7 bytes whatever the gzip length is.
        body_ = gzipText(content);
        FileUploadManifest manifest;
        manifest.id = exportUploadID;
        manifest.kind = "clipboard";
        manifest.files.push_back(
            {"a.txt", static_cast<std::int64_t>(content.size()), sha256Hex(asBytes(content))});
        manifest.gzipBytes = static_cast<std::int64_t>(body_.size());
        manifest.gzipSHA256 = sha256Hex(asBytes(body_));
        manifest_ = json::encode(manifest);
        bodyPath_ = (root_ / "body.gz").string();
        // The stream is a temporary, closed and flushed at the end of this statement, so the whole
        // body is on disk before its path goes to an export.
        std::ofstream(bodyPath_, std::ios::binary) << body_;
    }
    // Registers and claims in one go. The claim uses the registration up even when the manifest is
    // refused, which is why tests can call this repeatedly with the same id.
    Envelope authorize(const std::string& manifest, const char* id = operationA) {
        EXPECT_TRUE(begin(id, "authorize", pin_).ok());
        return Envelope(
            CorvaneAuthorizeFileUpload(bytesOf(manifest), lengthOf(manifest), pin_.c_str(), id));
    }
    // Unlike authorize, this does not register the id: the caller must have begun it as "upload"
    // first, on its own thread, before running this on another.
    Envelope upload(const std::string& grant, const char* id = operationB) {
        return Envelope(CorvaneUploadFile(bytesOf(manifest_), lengthOf(manifest_), bytesOf(grant),
                                          lengthOf(grant), bodyPath_.c_str(), pin_.c_str(), id));
    }

    ManualClock operationClock_;
    fs::path root_;
    std::shared_ptr<ClientSession> session_;
    std::string body_;
    std::string manifest_;
    std::string bodyPath_;
};

TEST_F(UploadExports, AnUploadGoesFromGrantToTheHostApplicationAndBack) {
    prepare("hello from the phone");
    const Envelope granted = authorize(manifest_);
    ASSERT_TRUE(granted.ok()) << granted.text();
    const std::string grant = granted.member("fileUploadGrant");

    ASSERT_TRUE(begin(operationB, "upload", pin_).ok());
    // The upload call returns only once the host application has given its verdict, so it needs
    // its own thread while this one plays the application.
    auto sent = std::async(std::launch::async, [&] { return upload(grant); });
    // The id is free because authorize has used it up. A receive belongs to the host's side and so
    // is registered without a pin.
    ASSERT_TRUE(begin(operationA, "receive", "").ok());
    const Envelope received(CorvaneReceiveFileUpload(operationA));
    ASSERT_TRUE(received.ok()) << received.text();
    EXPECT_EQ(received.insideString("fileUploadDelivery", "id"), exportUploadID);
    const std::string result = R"({"accepted":true})";
    // The verdict must be given before sent.get(), since the upload is waiting for it and the two
    // would otherwise wait for each other.
    const Envelope completed(
        CorvaneCompleteFileUpload(exportUploadID, bytesOf(result), lengthOf(result)));
    EXPECT_TRUE(completed.ok()) << completed.text();
    const Envelope answer = sent.get();
    ASSERT_TRUE(answer.ok()) << answer.text();
    EXPECT_EQ(answer.member("fileUploadResult"), R"({"accepted":true})");

    // Completing again alike is fine; a different verdict is a conflict.
    EXPECT_TRUE(
        Envelope(CorvaneCompleteFileUpload(exportUploadID, bytesOf(result), lengthOf(result)))
            .ok());
    const std::string other = R"({"accepted":false,"error":"no"})";
    const Envelope conflict(
        CorvaneCompleteFileUpload(exportUploadID, bytesOf(other), lengthOf(other)));
    EXPECT_EQ(conflict.errorCode(), "conflict");
    EXPECT_EQ(conflict.error(), errUploadDifferentResult);
}

TEST_F(UploadExports, OperationsAreRegisteredOncePerKindAndPin) {
    // Each row spoils one thing: a receive must have no pin and an upload must have one, the id is
    // one byte short or one byte long around 36, or the kind is unknown.
    const struct {
        const char* name;
        std::string id;
        const char* kind;
        std::string pin;
        std::string error;
    } refused[] = {
        {"receive with a pin", operationA, "receive", pin_, "Invalid upload operation session"},
        {"upload without one", operationA, "upload", "", "Invalid upload operation session"},
        {"35 bytes", std::string(operationA).substr(1), "upload", pin_, "Invalid upload operation"},
        {"37 bytes", std::string(operationA) + "0", "upload", pin_, "Invalid upload operation"},
        {"unknown kind", operationA, "download", pin_, "Invalid upload operation"},
    };
    for (const auto& c : refused) {
        const Envelope reply = begin(c.id.c_str(), c.kind, c.pin);
        EXPECT_EQ(reply.errorCode(), "invalid") << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
    EXPECT_EQ(begin(operationA, "upload", std::string(43, 'x')).error(),
              "A Corvane client session is not running");

    ASSERT_TRUE(begin(operationA, "authorize", pin_).ok());
    const Envelope twice = begin(operationA, "authorize", pin_);
    EXPECT_EQ(twice.errorCode(), "busy");
    EXPECT_EQ(twice.error(), "Upload operation is already registered");
    // Claimed under another kind, it is not there; a claim that fails leaves it registered.
    const Envelope otherKind(CorvaneReceiveFileUpload(operationA));
    EXPECT_EQ(otherKind.errorCode(), "invalid");
    EXPECT_EQ(otherKind.error(), "upload operation was not registered");
    // The content does not matter here: the claim fails on the pin, and the answer is about the
    // registration and not about this empty manifest.
    const std::string manifest = "{}";
    const Envelope otherPin(CorvaneAuthorizeFileUpload(bytesOf(manifest), lengthOf(manifest),
                                                       std::string(43, 'x').c_str(), operationA));
    EXPECT_EQ(otherPin.error(), "upload operation was not registered");
    // Used once, the id is free again.
    EXPECT_EQ(Envelope(CorvaneAuthorizeFileUpload(bytesOf(manifest), 0, pin_.c_str(), operationA))
                  .error(),
              "Upload metadata too large");
    EXPECT_TRUE(begin(operationA, "authorize", pin_).ok());

    // Unused operations go 5 s after their limits.
    ASSERT_TRUE(begin(operationB, "upload", pin_).ok());
    // 40 s is enough for the unused authorize to go, but the upload registered at the same moment
    // is still busy. It goes once 40 + 1825 = 1865 s have passed. A successful begin inside the
    // polled lambda registers the id anew, so polling must stop at the first success.
    operationClock_.advance(40s);
    EXPECT_TRUE(
        channel_test::eventually([&] { return begin(operationA, "authorize", pin_).ok(); }));
    EXPECT_EQ(begin(operationB, "upload", pin_).errorCode(), "busy");
    operationClock_.advance(1825s);
    EXPECT_TRUE(channel_test::eventually([&] { return begin(operationB, "upload", pin_).ok(); }));

    // A receive claimed after its limit answers at once, with nothing.
    const char* receiveID = "8A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    ASSERT_TRUE(begin(receiveID, "receive", "").ok());
    operationClock_.advance(36s);
    const Envelope late(CorvaneReceiveFileUpload(receiveID));
    EXPECT_TRUE(late.ok()) << late.text();
    // An ok reply with an empty delivery means that the id was still found; an id already removed
    // would have given the "not registered" error.
    EXPECT_EQ(late.member("fileUploadDelivery"), "");
}

TEST_F(UploadExports, InputsAreBoundedAndACancelEndsARunningUpload) {
    prepare("bounded");
    std::string padded = manifest_;
    // Trailing spaces leave the JSON valid, so length alone decides: 131072 bytes are accepted and
    // the one added below makes 131073, which is refused.
    padded.resize(131072, ' ');
    EXPECT_TRUE(authorize(padded).ok());
    padded.push_back(' ');
    const Envelope tooLarge = authorize(padded);
    EXPECT_EQ(tooLarge.errorCode(), "invalid");
    EXPECT_EQ(tooLarge.error(), "Upload metadata too large");
    const Envelope garbled = authorize("{\"id\":");
    EXPECT_EQ(garbled.error(), "Invalid upload metadata");

    // No upload has been sent yet, so the error shows that the result is judged by its length
    // before the lack of a waiting upload is reported.
    const std::string longResult(65537, ' ');
    const Envelope result(
        CorvaneCompleteFileUpload(exportUploadID, bytesOf(longResult), lengthOf(longResult)));
    EXPECT_EQ(result.errorCode(), "invalid");
    EXPECT_EQ(result.error(), "Invalid upload result");

    // The body is sent; while the host waits for its application the phone's call is cancelled.
    const std::string grant = authorize(manifest_).member("fileUploadGrant");
    ASSERT_TRUE(begin(operationB, "upload", pin_).ok());
    auto sent = std::async(std::launch::async, [&] { return upload(grant); });
    // One waiting hand-off means the body is complete and the host is waiting for its application.
    // Cancelling sooner would catch the upload at some other point.
    ASSERT_TRUE(
        channel_test::eventually([&] { return server_->fileUploads()->waitingHandoffs() == 1; }));
    CorvaneCancelFileUploadOperation(operationB);
    const Envelope cancelled = sent.get();
    EXPECT_EQ(cancelled.errorCode(), "canceled") << cancelled.text();
}

TEST_F(UploadExports, StoppingTheClientSessionStopsItsOperations) {
    ASSERT_TRUE(begin(operationA, "upload", pin_).ok());
    ASSERT_TRUE(begin(operationB, "receive", "").ok());
    stopClientSession(pin_);
    // The lock is taken after stopClientSession has returned and is held while the iterators into
    // the registry are used.
    std::lock_guard lock(state().mutex);
    auto upload = state().fileUploads.find(operationA);
    ASSERT_NE(upload, state().fileUploads.end());
    // Stopping cancels the operation's context but leaves the entry in the registry, so the lookup
    // must still succeed. The receive below has no pin and therefore stays untouched.
    EXPECT_EQ(upload->second->signal.context.err(), ContextError::cancelled);
    auto receive = state().fileUploads.find(operationB);
    ASSERT_NE(receive, state().fileUploads.end());
    EXPECT_EQ(receive->second->signal.context.err(), ContextError::none);
}

}  // namespace
}  // namespace corvane::transport
