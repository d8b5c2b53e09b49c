#include "corvane/platform/crypto.hpp"
#include "corvane/platform/secure_buffer.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/process.hpp"
#include "support/run_python.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180-2 examples, plus the message of one million 'a'.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, StandardVectorsWholeAndInChunks) {
    Sha256 hasher;
    for (const Vector& vector : vectors) {
        SCOPED_TRACE(vector.message.substr(0, 16));
        EXPECT_EQ(sha256Hex(asBytes(vector.message)), vector.digest);
        EXPECT_EQ(hexEncode(sha256(asBytes(vector.message))), vector.digest);
        EXPECT_EQ(hexEncode(detail::sha256InPlainCode(asBytes(vector.message))), vector.digest);

        // Uneven chunks of 1 to 131 bytes cross the 64-byte block boundaries at many offsets.
        ByteView rest = asBytes(vector.message);
        for (std::size_t chunk = 1; !rest.empty(); chunk = chunk % 131 + 1) {
            std::size_t take = std::min(chunk, rest.size());
            hasher.update(rest.first(take));
            rest = rest.subspan(take);
        }
        EXPECT_EQ(hexEncode(hasher.finish()), vector.digest);  // and starts afresh for the next
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(CORVANE_SANITIZER_RUNTIME)
// Under AddressSanitizer the block loop on the processor's SHA instructions is checked whole
// before it starts rather than load by load: a read past the input's end is still reported.
TEST(Sha256DeathTest, AReadPastTheInputsEndIsReportedUnderAddressSanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto hashPastTheEnd = [] {
        const std::vector<std::uint8_t> bytes(4 * 64, 'a');
        return sha256(ByteView(bytes.data(), bytes.size() + 64));
    };
    EXPECT_DEATH(hashPastTheEnd(), "heap-buffer-overflow");
}
#endif

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokem", false},
        {"token", "Token", false},
        {"token", "token2", false},
        {"token2", "token", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(constantTimeEqual(asBytes(c.a), asBytes(c.b)), c.equal) << c.a << " / " << c.b;
}

TEST(SecureBufferTest, HoldsBytesAndMovesWithoutCopies) {
    const Bytes secret = toBytes("private key bytes");
    SecureBuffer buffer(secret);
    ASSERT_EQ(buffer.size(), secret.size());
    const std::uint8_t* storage = buffer.data();
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), buffer.view().begin()));

    SecureBuffer moved(std::move(buffer));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(moved.data(), storage);  // the same memory, not a copy left behind

    SecureBuffer other(8);
    EXPECT_EQ(Bytes(other.view().begin(), other.view().end()), Bytes(8, 0));
    other = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(Bytes(other.view().begin(), other.view().end()), secret);
    SecureBuffer copy(other.view());
    EXPECT_NE(copy.data(), other.data());
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(Bytes(copy.view().begin(), copy.view().end()), secret);
}

TEST(SecureBufferTest, SecureZeroClearsExactlyTheRange) {
    std::uint8_t bytes[16];
    std::fill(std::begin(bytes), std::end(bytes), 0xaa);
    secureZero(bytes + 4, 8);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], (i >= 4 && i < 12) ? 0 : 0xaa) << i;
}

using testing_support::runPython;

TEST(HkdfSha256Test, MatchesTheStandardVectorsAndPythonCryptography) {
    // RFC 5869 test case 1, and case 3 (no salt, no info).
    const Bytes key(22, 0x0b);
    const Bytes salt = *hexDecode("000102030405060708090a0b0c");
    const Bytes info = *hexDecode("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(
        hexEncode(hkdfSha256(key, salt, info, 42).view()),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(
        hexEncode(hkdfSha256(key, {}, {}, 42).view()),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

    const std::string derived = runPython(
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "key, salt, info = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
        "print(HKDF(hashes.SHA256(), 32, salt or None, info).derive(key).hex())\n",
        {"00ff" + hexEncode(key), "", hexEncode(asBytes("corvane label"))});
    Bytes longKey = *hexDecode("00ff");
    longKey.insert(longKey.end(), key.begin(), key.end());
    EXPECT_EQ(hexEncode(hkdfSha256(longKey, {}, asBytes("corvane label"), 32).view()), derived);
    EXPECT_THROW(hkdfSha256(key, salt, info, 0), std::runtime_error);
    EXPECT_THROW(hkdfSha256(key, salt, info, 255 * 32 + 1), std::runtime_error);
}

TEST(AesGcmTest, SealsAndOpensWithPythonCryptographyBothWays) {
    const SecureBuffer key = hkdfSha256(asBytes("input key"), {}, asBytes("seal"), 32);
    const std::string script =
        "import sys, os\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key, sealed, ad = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
        "gcm = AESGCM(key)\n"
        "print(gcm.decrypt(sealed[:12], sealed[12:], ad or None).decode())\n"
        "nonce = os.urandom(12)\n"
        "print((nonce + gcm.encrypt(nonce, b'from python', ad or None)).hex())\n";
    const Bytes sealed = aes256GcmSeal(key.view(), asBytes("from corvane"), asBytes("client-id"));
    ASSERT_EQ(sealed.size(), 12 + 12 + 16u);
    const std::string out = runPython(
        script, {hexEncode(key.view()), hexEncode(sealed), hexEncode(asBytes("client-id"))});
    const std::size_t line = out.find('\n');
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, line), "from corvane");
    const Bytes fromPython = *hexDecode(out.substr(line + 1));
    const auto opened = aes256GcmOpen(key.view(), fromPython, asBytes("client-id"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(opened->view()), "from python");

    // Another key, other associated data, a changed byte or a short text opens nothing.
    const SecureBuffer other = hkdfSha256(asBytes("other key"), {}, asBytes("seal"), 32);
    EXPECT_FALSE(aes256GcmOpen(other.view(), sealed, asBytes("client-id")));
    EXPECT_FALSE(aes256GcmOpen(key.view(), sealed, asBytes("client-ie")));
    EXPECT_FALSE(aes256GcmOpen(key.view(), sealed, {}));
    for (std::size_t index : {std::size_t{0}, std::size_t{13}, sealed.size() - 1}) {
        Bytes changed = sealed;
        changed[index] ^= 1;
        EXPECT_FALSE(aes256GcmOpen(key.view(), changed, asBytes("client-id"))) << index;
    }
    EXPECT_FALSE(aes256GcmOpen(key.view(), ByteView(sealed).first(27), asBytes("client-id")));
    // Every seal takes a fresh nonce; an empty text still carries its tag.
    EXPECT_NE(aes256GcmSeal(key.view(), asBytes("x")), aes256GcmSeal(key.view(), asBytes("x")));
    const Bytes empty = aes256GcmSeal(key.view(), {});
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(aes256GcmOpen(key.view(), empty)->size(), 0u);
    EXPECT_THROW(aes256GcmSeal(ByteView(key.view()).first(16), asBytes("x")),
                 std::invalid_argument);
}

TEST(P256PublicKeyTest, TakesOnlyUncompressedPointsOnTheCurve) {
    // The curve's base point.
    const Bytes generator = *hexDecode(
        "04"
        "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    EXPECT_TRUE(parseP256PublicKey(generator));

    Bytes offCurve = generator;
    offCurve.back() ^= 1;
    Bytes compressedPrefix = generator;
    compressedPrefix[0] = 0x02;
    const Bytes compressed(generator.begin(), generator.begin() + 33);
    const Bytes shorter(generator.begin(), generator.end() - 1);
    Bytes longer = generator;
    longer.push_back(0);
    for (const Bytes& refused : {offCurve, compressedPrefix, compressed, shorter, longer, Bytes{}})
        EXPECT_FALSE(parseP256PublicKey(refused)) << hexEncode(refused);
}

TEST(Ed25519Test, SignsAndVerifiesWithPythonCryptographyBothWays) {
    // RFC 8032's first test key: its public key is fixed by the standard.
    const Bytes seed =
        *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes publicKey = ed25519PublicKey(seed);
    EXPECT_EQ(hexEncode(publicKey),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes signature = ed25519Sign(seed, asBytes("manifest"));
    ASSERT_EQ(signature.size(), ed25519SignatureBytes);
    EXPECT_TRUE(ed25519Verify(publicKey, asBytes("manifest"), signature));

    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))\n"
        "key.public_key().verify(bytes.fromhex(sys.argv[2]), b'manifest')\n"
        "print(key.sign(b'from python').hex())\n"
        "print(key.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8,\n"
        "                        s.NoEncryption()).decode(), end='')\n";
    const std::string out = runPython(script, {hexEncode(seed), hexEncode(signature)});
    const std::size_t line = out.find('\n');
    ASSERT_NE(line, std::string::npos) << out;
    const Bytes fromPython = *hexDecode(out.substr(0, line));
    EXPECT_TRUE(ed25519Verify(publicKey, asBytes("from python"), fromPython));
    const auto seedFromPem = ed25519SeedFromPem(out.substr(line + 1));
    ASSERT_TRUE(seedFromPem);
    EXPECT_EQ(hexEncode(seedFromPem->view()), hexEncode(seed));

    // A changed message, signature byte or key, or a key or signature of another length, fails.
    EXPECT_FALSE(ed25519Verify(publicKey, asBytes("manifesT"), signature));
    for (std::size_t index : {std::size_t{0}, std::size_t{63}}) {
        Bytes changed = signature;
        changed[index] ^= 1;
        EXPECT_FALSE(ed25519Verify(publicKey, asBytes("manifest"), changed)) << index;
    }
    Bytes otherSeed = seed;
    otherSeed[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(ed25519PublicKey(otherSeed), asBytes("manifest"), signature));
    EXPECT_FALSE(ed25519Verify(ByteView(publicKey).first(31), asBytes("manifest"), signature));
    EXPECT_FALSE(ed25519Verify(publicKey, asBytes("manifest"), ByteView(signature).first(63)));
    EXPECT_THROW(ed25519Sign(ByteView(seed).first(31), asBytes("x")), std::invalid_argument);
    EXPECT_FALSE(
        ed25519SeedFromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace corvane
