/*
 * Checks the DNS message code at byte level, without a network. One test compares a built query
 * with its exact bytes and tries names at and just past the length limits. The others parse the
 * handmade reply from sampleReply: first whole, then cut short, changed in one byte or lengthened.
 * A cut or changed reply must also yield no addresses, so nothing read before the damage gets out.
 */
#include "corvane/netstack/dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::netstack {
namespace {

TEST(DnsQuery, EncodesTheQuestionAndRefusesInvalidNames) {
    auto query = buildDnsQuery(0xBEEF, "Host.example.", RecordType::aaaa);
    ASSERT_TRUE(query);
    // The flags 0x0100 ask for recursion. The name keeps its capital H, the trailing dot adds no
    // label, and type 28 with class 1 ends the question.
    Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0,   1,   0,   0,   0,   0,   0, 0, 4,  'H', 'o',
                      's',  't',  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 28, 0,   1};
    EXPECT_EQ(*query, expected);

    // A name whose first label has `length` letters.
    const auto withLabelOf = [](std::size_t length) {
        std::string name(length, 'a');
        name += ".example";
        return name;
    };
    EXPECT_TRUE(buildDnsQuery(1, withLabelOf(63), RecordType::a));
    std::string longest;
    // Gives "a" plus 126 times ".a", 1 + 252 = 253 characters. On the wire that is 127 labels of 2
    // bytes and the final zero, 255 bytes, the most a name may take.
    while (longest.size() < 253)
        longest += longest.empty() ? "a" : ".a";
    EXPECT_TRUE(buildDnsQuery(1, longest, RecordType::a));
    // withLabelOf(64) has only 72 characters, so the label limit alone refuses it. The explicit
    // length 3 keeps the zero byte inside the last string.
    for (const std::string& invalid :
         {std::string(), std::string("."), std::string("a..b"), std::string(".a"), withLabelOf(64),
          longest + "a", std::string("a b.example"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(buildDnsQuery(1, invalid, RecordType::a));
    }
}

// A reply to "alias.example" A: a CNAME to "host.example" (its target compressed against the
// question), an A record for the target, and an A record for an unrelated owner.
Bytes sampleReply() {
    Bytes reply = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
    auto append = [&](std::initializer_list<std::uint8_t> bytes) {
        reply.insert(reply.end(), bytes.begin(), bytes.end());
    };
    append({5, 'a', 'l', 'i', 'a', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
    // alias.example CNAME host.<example at offset 18>
    append({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'h', 'o', 's', 't', 0xC0, 18});
    // host.example (at offset 43) A 198.51.100.7
    append({0xC0, 43, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 7});
    // other.example A 203.0.113.9: not an answer to the question
    append({5, 'o', 't', 'h', 'e', 'r', 0xC0, 18, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 9});
    return reply;
}

TEST(DnsReply, FollowsCnamesAndKeepsOnlyAnswersToTheQuestion) {
    DnsReply reply = parseDnsReply(sampleReply(), 0x1234, "ALIAS.example", RecordType::a);
    EXPECT_EQ(reply.status, DnsStatus::ok);
    EXPECT_EQ(reply.addresses, std::vector<std::string>{"198.51.100.7"});
}

TEST(DnsReply, RefusesEveryDamagedForm) {
    Bytes valid = sampleReply();
    // Every cut short form is malformed.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        SCOPED_TRACE(length);
        // A cut at 66 leaves two whole records, but the header still announces three, so a cut
        // between records is refused too.
        DnsReply reply =
            parseDnsReply(ByteView(valid).first(length), 0x1234, "alias.example", RecordType::a);
        EXPECT_EQ(reply.status, DnsStatus::malformed);
        EXPECT_TRUE(reply.addresses.empty());
    }

    // Each case replaces one byte. The question fills offsets 12 to 30, the CNAME record 31 to 49
    // and host.example's address record 50 to 65.
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        DnsStatus status;
    };
    for (const Case& c : {
             // Byte 2 is 0x81 in the valid reply: 0x01 clears the response bit, 0x89 sets opcode 1
             // and 0x83 adds the truncation bit. The low four bits of byte 3 are the result code.
             Case{"another id", 1, 0x35, DnsStatus::malformed},
             Case{"a query, not a response", 2, 0x01, DnsStatus::malformed},
             Case{"an opcode other than query", 2, 0x89, DnsStatus::malformed},
             Case{"two questions", 5, 2, DnsStatus::malformed},
             Case{"another question name", 13, 'e', DnsStatus::malformed},
             Case{"another question type", 28, 28, DnsStatus::malformed},
             Case{"more answers than present", 7, 4, DnsStatus::malformed},
             Case{"a pointer to itself", 49, 48, DnsStatus::malformed},
             Case{"a forward pointer", 32, 60, DnsStatus::malformed},
             Case{"an address of 5 bytes", 61, 5, DnsStatus::malformed},
             Case{"a reserved label type", 12, 0x45, DnsStatus::malformed},
             Case{"truncated", 2, 0x83, DnsStatus::truncated},
             Case{"no such name", 3, 0x83, DnsStatus::nameError},
             Case{"server failure", 3, 0x82, DnsStatus::serverFailure},
         }) {
        SCOPED_TRACE(c.what);
        Bytes damaged = valid;
        damaged[c.offset] = c.value;
        DnsReply reply = parseDnsReply(damaged, 0x1234, "alias.example", RecordType::a);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.addresses.empty());
    }

    Bytes trailing = valid;
    trailing.push_back(0);
    EXPECT_EQ(parseDnsReply(trailing, 0x1234, "alias.example", RecordType::a).status,
              DnsStatus::malformed);
    Bytes oversized(maxDnsMessage + 1);
    std::copy(valid.begin(), valid.end(), oversized.begin());
    EXPECT_EQ(parseDnsReply(oversized, 0x1234, "alias.example", RecordType::a).status,
              DnsStatus::malformed);
}

}  // namespace
}  // namespace corvane::netstack
