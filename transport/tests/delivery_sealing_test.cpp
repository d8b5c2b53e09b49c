// The host's sealing of phone secrets, opened by python3-cryptography from the identity file.
#include <unistd.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/transport/delivery_sealing.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "run_python.hpp"

namespace corvane::transport::delivery_sealing_test {
namespace {

using testing_support::runPython;

// Derives the sealing key from the identity JSON's private key and opens the sealed text.
constexpr const char* openSealed = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
identity, sealed, ad, label = sys.argv[1:5]
pkcs8 = base64.b64decode(json.loads(identity)["privateKeyPKCS8"])
key = HKDF(hashes.SHA256(), 32, None, label.encode()).derive(pkcs8)
raw = base64.b64decode(sealed + "=" * (-len(sealed) % 4))
try:
    print(AESGCM(key).decrypt(raw[:12], raw[12:], ad.encode()).decode())
except Exception:
    print("refused")
)";

class DeliverySealingTest : public ClientFixture {};

TEST_F(DeliverySealingTest, APhoneSecretOpensOnlyForItsHostAndPhone) {
    startHost();
    const std::string phoneA = phone_.clientID;
    const std::string phoneB = test::TestPhone().clientID;
    const std::string sealed = notificationGrantCipher(*server_).seal(
        asBytes(R"({"token":"relay"})"), grantAssociatedData(phoneA).view());
    EXPECT_EQ(sealed.find('='), std::string::npos);

    // The same host opens it for phone A only; the prefix of image keys keeps the two apart.
    const NotificationGrantCipher cipher = notificationGrantCipher(*server_);
    const auto opened = cipher.open(sealed, grantAssociatedData(phoneA).view());
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(opened->view()), R"({"token":"relay"})");
    EXPECT_FALSE(cipher.open(sealed, grantAssociatedData(phoneB).view()));
    EXPECT_FALSE(cipher.open(sealed, previewKeyAssociatedData(phoneA).view()));
    EXPECT_FALSE(cipher.open(sealed.substr(0, 10), grantAssociatedData(phoneA).view()));
    EXPECT_FALSE(cipher.open("not base64!", grantAssociatedData(phoneA).view()));

    // python3-cryptography derives the key from the identity's PKCS#8 key and opens it.
    SecureBuffer identity = server_->stopAndExportIdentity();
    const std::string identityJSON(asText(identity.view()));
    const std::string label(pushGrantLabel);
    EXPECT_EQ(runPython(openSealed, {identityJSON, sealed, phoneA, label}), R"({"token":"relay"})");
    EXPECT_EQ(runPython(openSealed, {identityJSON, sealed, phoneB, label}), "refused");

    // Another host identity opens nothing.
    auto other = Server::start(generateIdentity(hostClock_), 0, {}, {}, hostClock_);
    EXPECT_FALSE(notificationGrantCipher(*other).open(sealed, grantAssociatedData(phoneA).view()));
    other->close();
    EXPECT_EQ(test::failureOf([] { NotificationGrantCipher::derive(Bytes(31, 1)); }),
              "Host identity unavailable for push authorization");
}

}  // namespace
}  // namespace corvane::transport::delivery_sealing_test
