/*
 * Checks which file names an upload may carry, and that the core and transport versions of the
 * upload records understand each other's JSON. The record test encodes with one side and decodes
 * with the other, often going there and back, and compares the result with the start. Absent, null
 * and empty members get the closest look, since the two sides do not treat them alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/upload_records.hpp"
#include "corvane/transport/upload_records.hpp"

namespace corvane::core {
namespace {

std::string repeatedUploadText(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(UploadFile, ValidNameTakesPlainFileNamesOnly) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit counts bytes, not characters: 127 two-byte letters make 254 bytes and pass, 128
    // make 256 and fail. The zero-width space literal is split before "b" because a hex escape
    // would otherwise swallow that letter as another digit.
    const std::vector<Case> cases = {
        {"...", true},
        {"a-b", true},
        {".hidden", true},
        {"a b.txt", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"-rf", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\xE2\x80\x8B"
         "b",
         false},               // zero-width space
        {"a\xC2\xAD", false},  // soft hyphen
        {"\xC3", false},       // broken UTF-8
        {repeatedUploadText("\xC3\xA9", 127), true},
        {repeatedUploadText("\xC3\xA9", 128), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UploadFile::validName(c.name), c.valid) << c.name;
}

const std::string uploadID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(UploadRecords, CoreAndTransportAgreeOnOptionalMembers) {
    const std::string without = R"({"id":")" + uploadID +
                                R"(","kind":"clipboard","files":[{"name":"a","byteCount":0,)"
                                R"("sha256":"x"}],"gzipBytes":20,"gzipSHA256":"y"})";
    std::string withNull = without;
    // Puts an explicit null in front of `gzipBytes`; it must decode to the same manifest as
    // leaving the key out.
    withNull.insert(withNull.find(R"(,"gzipBytes")"), R"(,"recording":null)");
    const auto plain = json::decode<FileUploadManifest>(without);
    EXPECT_EQ(json::decode<FileUploadManifest>(withNull), plain);
    EXPECT_FALSE(plain.recording);
    EXPECT_EQ(json::encode(plain).find("recording"), std::string::npos);
    EXPECT_EQ(json::encode(json::decode<transport::FileUploadManifest>(withNull)).find("recording"),
              std::string::npos);

    // An empty error stays in core and is left out by the transport.
    FileUploadResult result;
    result.accepted = false;
    result.error = "";
    const std::string coreResult = json::encode(result);
    EXPECT_EQ(coreResult, R"({"accepted":false,"error":""})");
    const std::string relayed = json::encode(json::decode<transport::FileUploadResult>(coreResult));
    EXPECT_EQ(relayed, R"({"accepted":false})");
    // After the relay an empty error has become no error at all, so a reader behind the transport
    // cannot tell the two apart.
    EXPECT_EQ(json::decode<FileUploadResult>(relayed).error, std::nullopt);

    // Core needs all four grant keys; the certificate's bytes survive both sides.
    transport::FileUploadGrant grant;
    grant.id = uploadID;
    grant.port = 4433;
    grant.token = std::string(43, 't');
    // Holds a zero byte and bytes that are not valid UTF-8, which would be cut or changed if the
    // certificate travelled as plain text.
    grant.certificate = {0x30, 0x82, 0x00, 0xff, 0xfe};
    const auto coreGrant = json::decode<FileUploadGrant>(json::encode(grant));
    EXPECT_EQ(coreGrant.certificate, grant.certificate);
    EXPECT_EQ(json::decode<transport::FileUploadGrant>(json::encode(coreGrant)).certificate,
              grant.certificate);
    transport::FileUploadGrant noCertificate = grant;
    noCertificate.certificate.clear();
    // With the certificate emptied, what the transport encodes is no longer a grant that core will
    // decode.
    EXPECT_FALSE(json::tryDecode<FileUploadGrant>(json::encode(noCertificate)));

    transport::FileUploadGrant refusal;
    refusal.errorCode = "upload-disabled";
    refusal.error = "uploads are off";
    // Unset members such as the id and port are left out, so a refusal carries its two error keys
    // alone and core cannot decode it as a grant.
    EXPECT_EQ(json::encode(refusal),
              R"({"errorCode":"upload-disabled","error":"uploads are off"})");
    EXPECT_FALSE(json::tryDecode<FileUploadGrant>(json::encode(refusal)));

    // A delivery's manifest with its recording passes through the transport unchanged.
    FileUploadDelivery delivery;
    delivery.id = uploadID;
    delivery.controllerID = "phone";
    delivery.manifest = plain;
    delivery.manifest.kind = "recording";
    RecordingDescriptor descriptor;
    descriptor.id = uploadID;
    descriptor.createdUnix = 1'700'000'000;
    // 3.25 has an exact binary form, so the final equality does not hinge on rounding in the JSON
    // text.
    descriptor.durationSeconds = 3.25;
    // Size and digest repeat those of the one file in `plain`.
    descriptor.byteCount = 0;
    descriptor.sha256 = "x";
    delivery.manifest.recording = descriptor;
    delivery.paths = {"/u/file-0"};
    const std::string relayedDelivery =
        json::encode(json::decode<transport::FileUploadDelivery>(json::encode(delivery)));
    EXPECT_EQ(json::decode<FileUploadDelivery>(relayedDelivery), delivery);
}

}  // namespace
}  // namespace corvane::core
