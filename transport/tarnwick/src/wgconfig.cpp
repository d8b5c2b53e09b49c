/*
 * Reads a WireGuard client configuration into a Config, makes its endpoint numeric and renders it
 * as the device's "set" text. `parse` first collects trimmed values under names such as
 * "interface.mtu", refusing unknown and repeated ones, and only then converts and checks each
 * value. `uapi` writes the endpoint as it stands, so `resolveEndpoint` has to run before it when
 * the endpoint is a host name, and `clearSecrets` after it, or the keys come out as zeros. The
 * system lookup runs on a detached thread, which lets its caller leave when the context ends.
 */
#include "corvane/transport/tarnwick/wgconfig.hpp"

#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "corvane/platform/utf8.hpp"

namespace corvane::transport::tarnwick {

namespace {

// Section name to the fields allowed in it, all lower case.
const std::map<std::string, std::set<std::string>, std::less<>> allowedFields = {
    {"interface", {"privatekey", "address", "dns", "mtu"}},
    {"peer", {"publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"}},
};

// The carriage return is included, so text with CRLF line ends parses the same as text with plain
// newlines.
constexpr std::string_view whiteSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(whiteSpace);
    return text.substr(first, last - first + 1);
}

// Only ASCII letters change, whatever the locale; bytes of longer UTF-8 characters pass through
// untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

[[noreturn]] void failConfiguration(const char* sentence) {
    throw ConfigError(sentence);
}
[[noreturn]] void failOnLine(const char* what, int line) {
    throw ConfigError(fmt::format("{} on line {}", what, line));
}

// Decodes one standard padded base64 key of exactly 32 bytes; no copy of the decoded bytes stays.
bool decodeKey(std::string_view text, Key& out) {
    auto decoded = base64Decode(text);
    if (!decoded) return false;
    bool fits = decoded->size() == out.size();
    // The size is checked before the copy, so `out` keeps its old content when the key is refused.
    if (fits) std::copy(decoded->begin(), decoded->end(), out.begin());
    secureZero(decoded->data(), decoded->size());
    return fits;
}

// Splits a comma list, trimming each item and dropping empty ones.
std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    while (true) {
        // Without a further comma, substr takes the whole remainder and the loop ends after it.
        // "a, ,b" gives "a" and "b"; the items are views into `text` and must not outlive it.
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        if (!item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// One bad item refuses the whole list. Empty text gives an empty list, not a refusal, so callers
// that need an entry test for that themselves.
std::optional<std::vector<IpPrefix>> parsePrefixes(std::string_view text) {
    std::vector<IpPrefix> prefixes;
    for (auto item : splitList(text)) {
        auto prefix = IpPrefix::parse(item);
        if (!prefix) return std::nullopt;
        prefixes.push_back(*prefix);
    }
    return prefixes;
}

// The whole text must be digits that fit the type: "70000" is refused for 16 bits, and so is
// "25s". Leading zeros are accepted.
template <typename Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
    Integer value{};
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Renders bytes as lower-case hexadecimal through a scratch buffer that is zeroed afterwards.
void writeHex(std::uint8_t*& out, const Key& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 64> scratch;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xa7 becomes 'a' (10) and then '7'.
        scratch[2 * i] = digits[bytes[i] >> 4];
        scratch[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    std::memcpy(out, scratch.data(), scratch.size());
    // `out` is the caller's cursor by reference, so the next write continues 64 characters on. The
    // caller must have reserved that room.
    out += scratch.size();
    secureZero(scratch.data(), scratch.size());
}

// An IPv6 address needs brackets because its own colons would run into the one before the port. An
// address that unmaps to IPv4 is written in the plain IPv4 form.
std::string numericEndpoint(const IpAddress& address, std::string_view port) {
    auto plain = address.unmapped();
    if (plain.isV4()) return fmt::format("{}:{}", plain.toString(), port);
    return fmt::format("[{}]:{}", plain.toString(), port);
}

}  // namespace

Config Config::parse(ByteView bytes) {
    if (bytes.size() > maxConfigurationSize) failConfiguration("configuration is too large");
    std::string_view text = asText(bytes);
    // A zero byte is valid UTF-8, so it needs a test of its own.
    if (text.find('\0') != std::string_view::npos || !utf8::isValid(text)) {
        failConfiguration("configuration is not valid text");
    }

    // Values point into the caller's text, so the keys are never copied before decoding.
    std::map<std::string, std::string_view, std::less<>> values;
    std::set<std::string, std::less<>> sectionsSeen;
    std::string section;
    int lineNumber = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto feed = rest.find('\n');
        std::string_view rawLine = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
        // Blank and comment lines count too, so the number in an error matches the line in the
        // text.
        ++lineNumber;
        std::string_view line = trim(rawLine);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // A lone "[" fails the second test, so the line has at least two characters here and size
        // - 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            std::string name = lower(trim(line.substr(1, line.size() - 2)));
            if (!allowedFields.contains(name)) failOnLine("unsupported section", lineNumber);
            if (!sectionsSeen.insert(name).second) failOnLine("duplicate section", lineNumber);
            section = std::move(name);
            continue;
        }
        // Only the first '=' separates, so the '=' padding at the end of a base64 key stays in the
        // value.
        auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0 || section.empty()) {
            failOnLine("invalid syntax", lineNumber);
        }
        std::string field = lower(trim(line.substr(0, equals)));
        if (!allowedFields.find(section)->second.contains(field)) {
            failOnLine("unsupported field", lineNumber);
        }
        // emplace leaves an existing entry alone and reports it, so a repeated field is refused
        // even when its first value was empty.
        if (!values.emplace(section + "." + field, trim(line.substr(equals + 1))).second) {
            failOnLine("duplicate field", lineNumber);
        }
    }
    // A missing field and an empty one both read as empty: required fields then fail their check,
    // and optional ones keep their default.
    auto value = [&](std::string_view key) {
        auto found = values.find(key);
        return found == values.end() ? std::string_view{} : found->second;
    };

    // If a later check throws, this object's destructor zeroes the keys decoded so far.
    Config config;
    if (!decodeKey(value("interface.privatekey"), config.privateKey))
        failConfiguration("invalid PrivateKey");
    if (!decodeKey(value("peer.publickey"), config.peerPublicKey))
        failConfiguration("invalid PublicKey");
    if (auto psk = value("peer.presharedkey"); !psk.empty()) {
        config.presharedKey.emplace();
        if (!decodeKey(psk, *config.presharedKey)) failConfiguration("invalid PresharedKey");
    }
    auto addresses = parsePrefixes(value("interface.address"));
    if (!addresses || addresses->empty()) failConfiguration("invalid Address");
    // The prefix length is dropped; only the address itself is kept.
    for (const auto& prefix : *addresses)
        config.localAddresses.push_back(prefix.address);
    auto allowed = parsePrefixes(value("peer.allowedips"));
    if (!allowed || allowed->empty()) failConfiguration("invalid AllowedIPs");
    config.allowedIPs = std::move(*allowed);
    auto endpoint = value("peer.endpoint");
    if (endpoint.empty() || !wireguard::splitHostPort(endpoint))
        failConfiguration("invalid Endpoint");
    config.endpoint = std::string(endpoint);
    // Entries that are not numeric addresses are skipped, whereas a bad Address or AllowedIPs
    // entry refuses the configuration.
    for (auto item : splitList(value("interface.dns"))) {
        if (auto address = IpAddress::parse(item)) config.dnsServers.push_back(*address);
    }
    if (auto mtu = value("interface.mtu"); !mtu.empty()) {
        auto parsed = parseDecimal<std::int64_t>(mtu);
        if (!parsed || *parsed < defaultMtu) failConfiguration("invalid MTU");
        // Too small an MTU is refused but too large a one is lowered: 1500 becomes 1420. The
        // minimum is taken in 64 bits, before the narrowing to int.
        config.mtu = static_cast<int>(std::min<std::int64_t>(*parsed, maxMtu));
    }
    if (auto keepalive = value("peer.persistentkeepalive"); !keepalive.empty()) {
        auto parsed = parseDecimal<std::uint16_t>(keepalive);
        if (!parsed) failConfiguration("invalid PersistentKeepalive");
        config.keepalive = *parsed;
    }
    return config;
}

void Config::resolveEndpoint(const Context& context) {
    resolveEndpoint(context, systemLookup);
}

void Config::resolveEndpoint(const Context& context, const EndpointResolver& resolver) {
    auto parts = wireguard::splitHostPort(endpoint);
    if (!parts) failConfiguration("invalid endpoint");
    auto [host, portText] = *parts;
    auto port = parseDecimal<std::uint16_t>(portText);
    if (!port || *port == 0) failConfiguration("invalid endpoint");
    // The port is printed again from its number, so "00080" becomes "80".
    std::string portDigits = std::to_string(*port);
    // A numeric host never reaches the resolver, so a second call on an already resolved endpoint
    // does no lookup.
    if (auto literal = IpAddress::parse(host)) {
        endpoint = numericEndpoint(*literal, portDigits);
        return;
    }
    std::vector<IpAddress> answers;
    try {
        answers = resolver(context, "ip", host);
    } catch (const std::exception&) {
        // The resolver's own message is dropped, as it could carry the host name into the error.
        failConfiguration("endpoint hostname could not be resolved");
    }
    for (const auto& address : answers) {
        // The first usable answer wins. The second test also rules out an unspecified IPv4 address
        // in its mapped IPv6 form.
        if (!address.isUnspecified() && !address.unmapped().isUnspecified()) {
            endpoint = numericEndpoint(address, portDigits);
            return;
        }
    }
    failConfiguration("endpoint hostname returned no usable address");
}

SecureBuffer Config::uapi() const {
    constexpr std::size_t hexLength = 64;
    std::vector<std::string> plainLines;  // lines without key material
    plainLines.push_back("endpoint=" + endpoint + "\n");
    plainLines.push_back("replace_allowed_ips=true\n");
    for (const auto& prefix : allowedIPs)
        plainLines.push_back("allowed_ip=" + prefix.toString() + "\n");
    if (keepalive != 0) {
        plainLines.push_back(fmt::format("persistent_keepalive_interval={}\n", keepalive));
    }
    constexpr std::string_view privateLabel = "private_key=";
    constexpr std::string_view replacePeers = "replace_peers=true\n";
    constexpr std::string_view publicLabel = "public_key=";
    constexpr std::string_view presharedLabel = "preshared_key=";

    // This sum must match the writes below byte for byte, since they check no bounds. The fixed
    // part is 12 + 64 + 1 + 19 + 11 + 64 + 1 = 172 bytes, and a preshared key adds 14 + 64 + 1 =
    // 79.
    std::size_t size = privateLabel.size() + hexLength + 1 + replacePeers.size() +
                       publicLabel.size() + hexLength + 1;
    if (presharedKey) size += presharedLabel.size() + hexLength + 1;
    for (const auto& line : plainLines)
        size += line.size();

    SecureBuffer out(size);
    std::uint8_t* cursor = out.data();
    auto put = [&](std::string_view text) {
        std::memcpy(cursor, text.data(), text.size());
        cursor += text.size();
    };
    put(privateLabel);
    writeHex(cursor, privateKey);
    put("\n");
    put(replacePeers);
    // In this protocol public_key opens a peer's section, so the preshared key, endpoint and
    // allowed addresses must follow it.
    put(publicLabel);
    writeHex(cursor, peerPublicKey);
    put("\n");
    if (presharedKey) {
        put(presharedLabel);
        writeHex(cursor, *presharedKey);
        put("\n");
    }
    for (const auto& line : plainLines)
        put(line);
    return out;
}

void Config::clearSecrets() noexcept {
    secureZero(privateKey.data(), privateKey.size());
    secureZero(peerPublicKey.data(), peerPublicKey.size());
    if (presharedKey) secureZero(presharedKey->data(), presharedKey->size());
}

namespace {

// One lookup's result, shared with the thread that runs it so that a caller whose context ends
// can leave while getaddrinfo keeps running.
struct Lookup {
    std::mutex mutex;
    // The _any variant is needed for a wait that a stop token can end.
    std::condition_variable_any finished;
    bool done = false;
    int status = 0;
    std::vector<IpAddress> addresses;
};

}  // namespace

std::vector<IpAddress> systemLookup(const Context& context, std::string_view network,
                                    std::string_view host) {
    constexpr const char* contextEnded = "lookup ended by its context";
    // An ended context fails the lookup however quickly the resolver could have answered.
    if (context.done()) throw std::runtime_error(contextEnded);
    int family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
    auto lookup = std::make_shared<Lookup>();
    // The thread can outlive this call and the caller's `host`, so it owns a copy of the name and
    // a share of the Lookup.
    std::thread([lookup, family, name = std::string(host)] {
        addrinfo hints{};
        hints.ai_family = family;
        // Naming one socket type keeps getaddrinfo from listing each address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        int status = getaddrinfo(name.c_str(), nullptr, &hints, &result);
        std::vector<IpAddress> addresses;
        for (auto* entry = result; status == 0 && entry != nullptr; entry = entry->ai_next) {
            if (auto endpoint =
                    wireguard::Endpoint::fromSockaddr(entry->ai_addr, entry->ai_addrlen)) {
                addresses.push_back(endpoint->address());
            }
        }
        if (result != nullptr) freeaddrinfo(result);
        // Locked only after the slow call, so the waiting caller can reacquire the mutex and leave
        // while getaddrinfo still runs.
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    lookup->finished.wait(lock, context.stopToken(), [&] { return lookup->done; });
    // `done` decides, not the context: a result that arrived just as the context ended is still
    // used.
    if (!lookup->done) throw std::runtime_error(contextEnded);
    if (lookup->status != 0) throw std::runtime_error("lookup failed");
    return std::move(lookup->addresses);
}

}  // namespace corvane::transport::tarnwick
