/*
 * Builds the bytes of a one-question DNS query and turns a reply into numeric addresses. A
 * bounds-checked cursor with a sticky failure flag reads the reply, so the parser can take several
 * fields and test the flag once before it uses them. Header and question are matched against the
 * query first; then the records are read in message order, and CNAME targets join the names whose
 * addresses count. Addresses reach the caller only when the whole message was well formed and its
 * response code is zero. No state is kept between calls.
 */
#include "corvane/netstack/dns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace corvane::netstack {
namespace {

constexpr std::uint16_t classInternet = 1;
constexpr std::uint16_t typeCname = 5;
constexpr std::size_t maxName = 253;
constexpr std::size_t maxLabel = 63;
constexpr std::size_t maxRecords = 64;
constexpr int maxPointerJumps = 32;

bool validLabelByte(unsigned char c) {
    // Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
    return std::isalnum(c) != 0 || c == '-' || c == '_';
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Reads the message from front to back; every read is bounds-checked and a failure sticks.
class Reader {
  public:
    explicit Reader(ByteView message) : message_(message) {}

    bool failed() const { return failed_; }
    std::size_t offset() const { return offset_; }
    bool atEnd() const { return offset_ == message_.size(); }

    std::uint16_t u16() {
        if (!need(2)) return 0;
        std::uint16_t value =
            static_cast<std::uint16_t>(message_[offset_] << 8 | message_[offset_ + 1]);
        offset_ += 2;
        return value;
    }
    std::uint32_t u32() {
        // The high half is read in its own statement: within one expression the order of the two
        // reads would be unspecified.
        std::uint32_t high = u16();
        return high << 16 | u16();
    }
    ByteView bytes(std::size_t count) {
        if (!need(count)) return {};
        ByteView view = message_.subspan(offset_, count);
        offset_ += count;
        return view;
    }

    // A possibly compressed name, lower-cased and dotted without a final dot. Pointers must point
    // strictly backwards, so a loop cannot form.
    std::string name() {
        // Walks with its own position and moves offset_ only on success. It does not look at an
        // earlier failure, so callers must test failed() before trusting the text.
        std::string result;
        std::size_t position = offset_;
        std::size_t resume = 0;
        bool jumped = false;
        int jumps = 0;
        while (true) {
            if (position >= message_.size()) return fail();
            std::uint8_t length = message_[position];
            if ((length & 0xC0) == 0xC0) {
                if (position + 1 >= message_.size()) return fail();
                std::size_t target =
                    static_cast<std::size_t>(length & 0x3F) << 8 | message_[position + 1];
                // Labels read after a jump can run forward into the same pointer again, so the
                // jump count and the name limit are what end such a walk; the 33rd jump fails.
                if (target >= position || ++jumps > maxPointerJumps) return fail();
                // Reading goes on after the first pointer, wherever later ones lead: a name at
                // offset 30 stored as C0 0C continues at offset 12, yet leaves offset_ at 32.
                if (!jumped) resume = position + 2;
                jumped = true;
                position = target;
                continue;
            }
            // The top bits 01 and 10 are neither a label nor a pointer. With both clear, a length
            // is at most 63.
            if ((length & 0xC0) != 0) return fail();
            if (length == 0) {
                offset_ = jumped ? resume : position + 1;
                return result;
            }
            if (position + 1 + length > message_.size()) return fail();
            if (!result.empty()) result += '.';
            for (std::size_t i = 0; i < length; ++i) {
                result += static_cast<char>(std::tolower(message_[position + 1 + i]));
            }
            if (result.size() > maxName) return fail();
            position += 1 + length;
        }
    }

  private:
    bool need(std::size_t count) {
        // The subtraction cannot wrap, because offset_ never passes the end of the message.
        if (failed_ || message_.size() - offset_ < count) {
            failed_ = true;
            return false;
        }
        return true;
    }
    std::string fail() {
        failed_ = true;
        return {};
    }

    ByteView message_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

std::string canonicalName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return lowered(name);
}

}  // namespace

std::optional<Bytes> buildDnsQuery(std::uint16_t id, std::string_view name, RecordType type) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > maxName) return std::nullopt;
    Bytes query = {static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   0x01,
                   0x00,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0};
    std::size_t start = 0;
    // Using <= lets an empty last label be seen: "a.." loses one dot, and the pass at start 2 of
    // "a." refuses it. For "example.com" the last label ends at 11, so start becomes 12 and the
    // loop stops.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > maxLabel) return std::nullopt;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return validLabelByte(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
        start = end + 1;
    }
    auto code = static_cast<std::uint16_t>(type);
    // The first 0 is the empty root label that ends the name; type and class follow, high byte
    // first. For AAAA the five bytes are 00 00 1C 00 01.
    query.insert(query.end(), {0, static_cast<std::uint8_t>(code >> 8),
                               static_cast<std::uint8_t>(code), 0, classInternet});
    return query;
}

DnsReply parseDnsReply(ByteView message, std::uint16_t id, std::string_view name, RecordType type) {
    // Starts out as malformed, so each bare return below reports that.
    DnsReply reply;
    if (message.size() > maxDnsMessage) return reply;
    Reader reader(message);
    std::uint16_t replyId = reader.u16();
    std::uint16_t flags = reader.u16();
    std::uint16_t questions = reader.u16();
    std::uint16_t answers = reader.u16();
    std::uint16_t authorities = reader.u16();
    std::uint16_t additionals = reader.u16();
    if (reader.failed() || replyId != id) return reply;
    bool isResponse = (flags & 0x8000) != 0;
    unsigned opcode = flags >> 11 & 0xF;
    if (!isResponse || opcode != 0 || questions != 1) return reply;
    // Answered before the question is read, so a truncated reply has been matched by its id and
    // header only.
    if ((flags & 0x0200) != 0) {
        reply.status = DnsStatus::truncated;
        return reply;
    }
    if (std::size_t{answers} + authorities + additionals > maxRecords) return reply;

    std::string asked = canonicalName(name);
    std::string questionName = reader.name();
    std::uint16_t questionType = reader.u16();
    std::uint16_t questionClass = reader.u16();
    if (reader.failed() || questionName != asked ||
        questionType != static_cast<std::uint16_t>(type) || questionClass != classInternet) {
        return reply;
    }

    // Owners whose records answer the question: the name itself and the CNAME targets met so far.
    std::vector<std::string> owners = {asked};
    std::vector<std::string> addresses;
    std::size_t addressLength = type == RecordType::a ? 4 : 16;
    for (std::size_t i = 0; i < std::size_t{answers} + authorities + additionals; ++i) {
        std::string owner = reader.name();
        std::uint16_t recordType = reader.u16();
        std::uint16_t recordClass = reader.u16();
        reader.u32();  // time to live
        std::uint16_t length = reader.u16();
        std::size_t dataStart = reader.offset();
        ByteView data = reader.bytes(length);
        if (reader.failed()) return reply;
        if (i >= answers) continue;  // authority and additional records are only checked for form
        bool answersUs = recordClass == classInternet &&
                         std::find(owners.begin(), owners.end(), owner) != owners.end();
        if (recordType == static_cast<std::uint16_t>(type)) {
            // Checked before the owner, so a wrong length rejects the reply even for an unrelated
            // name. inet_ntop relies on it, as it reads 4 or 16 bytes without being told the size.
            if (data.size() != addressLength) return reply;
            if (!answersUs) continue;
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(type == RecordType::a ? AF_INET : AF_INET6, data.data(), text, sizeof text);
            addresses.emplace_back(text);
        } else if (recordType == typeCname) {
            // Compression pointers count from the start of the message, so this reader begins
            // there and skips to the record's data. Cutting the view at the record's end keeps the
            // alias from running past it.
            Reader target(message.first(dataStart + length));
            target.bytes(dataStart);
            std::string alias = target.name();
            if (target.failed() || target.offset() != dataStart + length) return reply;
            // Order matters: an address record counts only after the CNAME that leads to its
            // owner. An address listed before that alias is skipped.
            if (answersUs) owners.push_back(alias);
        }
    }
    if (!reader.atEnd()) return reply;

    // The code is judged only after every record was read, so an error reply with a broken record
    // is malformed, not a name error.
    unsigned rcode = flags & 0xF;
    if (rcode == 3) {
        reply.status = DnsStatus::nameError;
    } else if (rcode != 0) {
        reply.status = DnsStatus::serverFailure;
    } else {
        reply.status = DnsStatus::ok;
        reply.addresses = std::move(addresses);
    }
    return reply;
}

}  // namespace corvane::netstack
