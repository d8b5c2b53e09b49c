// The grant exchange between the client session and a real host on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "client_fixture.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view grantID = "2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Nothing in these tests sends a body, so gzipBytes and the digest of 64 letters need only look
// right. The file entry is a true one: "hello" is 5 bytes and the digest is its own.
FileUploadManifest grantManifest(std::string_view id = grantID) {
    FileUploadManifest manifest;
    manifest.id = std::string(id);
    manifest.kind = "clipboard";
    manifest.files.push_back({"a.txt", 5, sha256Hex(asBytes(std::string_view("hello")))});
    manifest.gzipBytes = 25;
    manifest.gzipSHA256 = std::string(64, 'a');
    return manifest;
}

// Turns a failure into its code and sentence so that one EXPECT_EQ compares both.
// fileUploadErrorCode wants an exception_ptr and the text needs the exception itself, hence the
// rethrow. Work that does not throw gives an empty code and "no error", which matches no expected
// pair.
template <typename Work>
std::pair<std::string, std::string> codedFailure(Work work) {
    try {
        work();
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return {fileUploadErrorCode(failure), error.what()};
        }
    }
    return {"", "no error"};
}

// The constructor only picks the folder; each test starts the host itself through startUploadHost,
// because one of them replaces the grant stream's route first.
class UploadGrantTest : public ClientFixture {
  protected:
    UploadGrantTest()
        : root_(fs::temp_directory_path() / fmt::format("corvane-upload-grants-{}", ::getpid())) {}
    // googletest destroys the fixture after TearDown, so the folder goes last. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~UploadGrantTest() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void startUploadHost(ServerRoutes routes = {}) {
        ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = root_.string();
        startHost(std::move(routes), authenticationHandlers(), std::move(options));
        server_->setClipboardAvailable(true);
        session_ = pairedSession();
    }
    fs::path root_;
    std::shared_ptr<ClientSession> session_;
};

TEST_F(UploadGrantTest, APairedPhoneGetsATokenForItsUpload) {
    startUploadHost();
    const FileUploadGrant grant =
        session_->authorizeFileUpload(clientContext(), pin_, grantManifest());
    EXPECT_EQ(grant.id, grantID);
    // The grant must name the port of the upload server, and that has the same number as the
    // host's own port.
    EXPECT_EQ(grant.port, server_->fileUploads()->port());
    EXPECT_EQ(grant.port, server_->port());
    // The certificate in the grant hashes to the pin the phone already holds from pairing, which
    // ties the HTTPS connection to the paired host.
    EXPECT_EQ(publicKeyPin(grant.certificate), pin_);
    auto ticket = server_->fileUploads()->tickets().cached(grantID);
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(uploadTokenMatches(ticket->record, grant.token));
    EXPECT_EQ(ticket->record.controllerID, phone_.clientID);

    // Refused before anything is sent, and by the host with its own code and sentence.
    FileUploadManifest broken = grantManifest();
    // An upload without files is refused as invalid. The next case keeps the manifest whole and
    // gives a pin that is not the host's, so each refusal has a single cause.
    broken.files.clear();
    EXPECT_EQ(codedFailure([&] { session_->authorizeFileUpload(clientContext(), pin_, broken); }),
              std::pair(std::string("invalid"), std::string(errUploadInvalidMetadata)));
    EXPECT_EQ(codedFailure([&] {
                  session_->authorizeFileUpload(clientContext(), std::string(43, 'A'),
                                                grantManifest());
              }),
              std::pair(std::string("host-changed"), std::string(errUploadHostChanged)));
    server_->setClipboardAvailable(false);
    EXPECT_EQ(codedFailure(
                  [&] { session_->authorizeFileUpload(clientContext(), pin_, grantManifest()); }),
              std::pair(std::string("unavailable"), std::string(errFileUploadUnavailable)));
}

TEST_F(UploadGrantTest, GrantRepliesThatDoNotFitTheRequestAreRefused) {
    // A host whose grant stream answers with the reply the test chooses.
    std::string reply;
    ServerRoutes routes;
    // The handler captures reply by reference and reads it at each call, so assigning it between
    // requests chooses the next answer. The request is read to its end first, up to 1 MiB, and its
    // content is ignored.
    routes.streams[fileUploadMagic] = [&reply](StreamCall& call) {
        (void)call.stream.readAll(call.ctx, 1 << 20);
        (void)writeAll(call.ctx, call.stream, asBytes(reply));
    };
    startUploadHost(std::move(routes));
    const Bytes certificate = server_->withIdentity(
        [](IdentityKeeper& keeper) { return keeper.record().certificateDER; });
    // A well-formed certificate of a freshly made identity, so the "another host" case can fail
    // only because it does not match the pin.
    const Bytes otherCertificate = parseIdentity(asText(generateIdentity().view())).certificateDER;
    // Builds a reply that fits the request except for the fields a case changes. The token is just
    // repeated letters: the accepted reply further down shows that the client asks for the length
    // of 43 and not for particular characters.
    auto grantText = [&](std::string_view id, std::int64_t port, std::size_t tokenLength,
                         const Bytes& der) {
        FileUploadGrant grant;
        grant.id = std::string(id);
        grant.port = port;
        grant.token = std::string(tokenLength, 'T');
        grant.certificate = der;
        return json::encode(grant);
    };
    // The values sit right at the limits: ports 0 and 65536 are out while 65535 is accepted below,
    // and tokens of 42 and 44 characters surround the valid 43.
    const struct {
        const char* name;
        std::string reply;
    } refused[] = {
        {"port 0", grantText(grantID, 0, 43, certificate)},
        {"port 65536", grantText(grantID, 65536, 43, certificate)},
        {"42 characters", grantText(grantID, 4000, 42, certificate)},
        {"44 characters", grantText(grantID, 4000, 44, certificate)},
        {"another id", grantText("3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", 4000, 43, certificate)},
        {"another host", grantText(grantID, 4000, 43, otherCertificate)},
    };
    for (const auto& c : refused) {
        reply = c.reply;
        EXPECT_EQ(
            codedFailure(
                [&] { session_->authorizeFileUpload(clientContext(), pin_, grantManifest()); }),
            std::pair(std::string("invalid-response"), std::string(errUploadAuthorizationFailed)))
            << c.name;
    }
    // The same helper with nothing spoiled must succeed, or the refusals above could have had some
    // shared cause.
    reply = grantText(grantID, 65535, 43, certificate);
    EXPECT_EQ(session_->authorizeFileUpload(clientContext(), pin_, grantManifest()).port, 65535);
    // An error object from the host keeps its own code and sentence, whereas a malformed grant
    // becomes "invalid-response".
    reply = R"({"errorCode":"quota","error":"file upload storage is full"})";
    EXPECT_EQ(codedFailure(
                  [&] { session_->authorizeFileUpload(clientContext(), pin_, grantManifest()); }),
              std::pair(std::string("quota"), std::string(errUploadStorageFull)));
}

}  // namespace
}  // namespace corvane::transport
