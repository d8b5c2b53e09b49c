/*
 * Splits URL text into components, joins them again, and handles percent-escapes in queries.
 * `parse` cuts off the fragment, then the query, scheme and authority, and what remains is the
 * path; the pieces are checked for allowed characters but kept escaped. `Components::text` refuses
 * combinations whose joined text would parse back differently. Decoding comes afterwards, through
 * `percentDecoded` and `queryItems`, so that an escaped delimiter is not taken for a real one.
 * Malformed input gives nullopt rather than an exception.
 */
#include "corvane/platform/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace corvane::url {

namespace {

bool isUrlAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isUrlDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isUrlHex(char c) {
    return isUrlDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
    return isUrlAlpha(c) || isUrlDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character is allowed (an escape counting as one) given the extra characters
// beside unreserved, sub-delimiters and escapes.
bool consistsOf(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: `%41` has size 3 and passes, `%4` has size 2
            // and fails.
            if (i + 2 >= text.size()) return false;
            if (!isUrlHex(text[i + 1]) || !isUrlHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isUrlAlpha(scheme[0])) return false;
    for (char c : scheme)
        if (!isUrlAlpha(c) && !isUrlDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool isValidIpLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    if (inside[0] == 'v' || inside[0] == 'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t dot = inside.find('.');
        // Needs at least one digit before the dot and one character after it: `v1.a` has its dot
        // at 2 and passes, while `v.a` and `v1.` fail.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size()) return false;
        for (std::size_t i = 1; i < dot; ++i)
            if (!isUrlHex(inside[i])) return false;
        for (char c : inside.substr(dot + 1))
            if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
        return true;
    }
    // inet_pton needs a terminated string, which a view into the URL does not give.
    std::string address(inside);
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::optional<Authority> parseAuthority(std::string_view text) {
    Authority authority;
    // The last `@` ends the user info. An earlier one would then sit inside it and be refused, so
    // a literal `@` there has to be escaped.
    if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = text.substr(0, at);
        if (!consistsOf(userInfo, ":")) return std::nullopt;
        authority.userInfo = std::string(userInfo);
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || !isValidIpLiteral(text.substr(1, close - 1)))
            return std::nullopt;
        // The brackets stay part of the host, so `Components::text` can write it back unchanged.
        host = text.substr(0, close + 1);
        text.remove_prefix(close + 1);
        if (!text.empty() && text[0] != ':') return std::nullopt;
    } else {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (!consistsOf(host, "")) return std::nullopt;
        text.remove_prefix(colon == std::string_view::npos ? text.size() : colon);
    }
    authority.host = std::string(host);
    if (!text.empty()) {
        // What is left starts with `:`. The text `host:` gives an empty port, which is distinct
        // from no port at all.
        std::string_view port = text.substr(1);
        for (char c : port)
            if (!isUrlDigit(c)) return std::nullopt;
        authority.port = std::string(port);
    }
    return authority;
}

bool literalInQueryValue(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // Unreserved marks, the sub-delimiters other than "&", "=" and "+", and ":", "@", "/", "?".
    return std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

// Escapes `&`, `=` and `+` too, so the result can stand as one value between the delimiters that
// `queryItems` splits at.
std::string percentEncodeQueryValue(std::string_view value) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (char character : value) {
        // Unsigned, so that a byte above 0x7F still shifts to an index from 0 to 15: byte 0xE9
        // becomes `%E9`.
        const auto c = static_cast<unsigned char>(character);
        if (literalInQueryValue(c)) {
            encoded.push_back(character);
        } else {
            encoded.push_back('%');
            encoded.push_back(hexDigits[c >> 4]);
            encoded.push_back(hexDigits[c & 0x0F]);
        }
    }
    return encoded;
}

std::optional<Components> parse(std::string_view text) {
    Components out;
    std::string_view rest = text;

    // The fragment goes first because it may hold a `?`: `a#b?c` has the fragment `b?c` and no
    // query.
    std::size_t fragmentAt = rest.find('#');
    if (fragmentAt != std::string_view::npos) {
        std::string_view fragment = rest.substr(fragmentAt + 1);
        if (!consistsOf(fragment, ":@/?")) return std::nullopt;
        out.fragment = std::string(fragment);
        rest = rest.substr(0, fragmentAt);
    }
    std::size_t queryAt = rest.find('?');
    if (queryAt != std::string_view::npos) {
        std::string_view query = rest.substr(queryAt + 1);
        if (!consistsOf(query, ":@/?")) return std::nullopt;
        out.query = std::string(query);
        rest = rest.substr(0, queryAt);
    }

    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    // A colon after the first slash belongs to the path, as in `a/b:c`.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        // A ":" in the first segment: a scheme, or else a relative path that may not hold one.
        std::string_view scheme = rest.substr(0, colon);
        if (!isValidScheme(scheme)) return std::nullopt;
        out.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t pathAt = rest.find('/');
        auto authority = parseAuthority(rest.substr(0, pathAt));
        if (!authority) return std::nullopt;
        out.authority = std::move(*authority);
        // The path is left empty or starting with `/`, the same condition `Components::text`
        // demands beside an authority.
        rest.remove_prefix(pathAt == std::string_view::npos ? rest.size() : pathAt);
    }
    if (!consistsOf(rest, ":@/")) return std::nullopt;
    out.path = std::string(rest);
    return out;
}

std::optional<std::string> Components::text() const {
    std::string out;
    if (scheme) {
        if (!isValidScheme(*scheme)) return std::nullopt;
        out += *scheme;
        out += ':';
    }
    if (authority) {
        // Host `a` and path `b` would join to `//ab`, moving the path into the host.
        if (!path.empty() && path[0] != '/') return std::nullopt;
        out += "//";
        if (authority->userInfo) {
            out += *authority->userInfo;
            out += '@';
        }
        out += authority->host;
        if (authority->port) {
            out += ':';
            out += *authority->port;
        }
    } else {
        // Without an authority, a path of `//x` would be read back as the host `x`.
        if (path.starts_with("//")) return std::nullopt;
        if (!scheme) {
            // A path such as `a:b` would be read back with the scheme `a`; a slash before the
            // colon, as in `./a:b`, avoids that.
            std::string_view first = std::string_view(path).substr(0, path.find('/'));
            if (first.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Works on bytes, so the result may hold NUL or text that is not UTF-8. A `+` stays a `+`.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Meaningful only for hex digits, which the loop checks before calling it.
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isUrlHex(text[i + 1]) || !isUrlHex(text[i + 2]))
            return std::nullopt;
        // For example, `%2F` gives 2 * 16 + 15 = 47, a slash.
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

// Splits before decoding, so `%26` in a value stays data. `a=1&b&c=` gives `a` with `1`, `b` with
// no value and `c` with an empty one. One bad escape refuses the whole query.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        // Only the first `=` divides, so `a=b=c` has the value `b=c`. With none, `equals` is npos
        // and the name takes the whole item.
        const std::size_t equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        QueryItem decoded{std::move(*name), std::nullopt};
        if (equals != std::string_view::npos) {
            decoded.value = percentDecoded(item.substr(equals + 1));
            if (!decoded.value) return std::nullopt;
        }
        items.push_back(std::move(decoded));
        // Tested after the push, so a trailing `&` adds a last item with an empty name.
        if (end == query.size()) return items;
        start = end + 1;
    }
}

}  // namespace corvane::url
