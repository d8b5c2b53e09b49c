#include "corvane/platform/crypto.hpp"
#include "corvane/platform/secure_buffer.hpp"

#include <string>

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

}  // namespace
}  // namespace corvane
