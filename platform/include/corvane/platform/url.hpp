// URLs by the generic syntax of RFC 3986: a strict parser of a URI reference into its
// components, and the text the components form. Components keep their percent-escapes as
// written; every escape is checked to be "%" and two hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::url {

struct Authority {
    std::optional<std::string> userInfo;  // before "@", when present
    std::string host;  // a registered name, an IPv4 address, or "[...]" around an IP literal
    std::optional<std::string> port;  // the digits after ":", when present (may be empty)
    bool operator==(const Authority&) const = default;
};

struct Components {
    std::optional<std::string> scheme;   // without ":"; absent for a relative reference
    std::optional<Authority> authority;  // after "//"
    std::string path;
    std::optional<std::string> query;     // absent without "?", empty after a bare "?"
    std::optional<std::string> fragment;  // absent without "#"
    bool operator==(const Components&) const = default;

    // The URI text these components form; nothing when they cannot form one (a path that
    // would be read as an authority, a relative path whose first segment holds ":", or an
    // authority with a path that does not start with "/").
    std::optional<std::string> text() const;
};

// The components of a URI or relative reference; nothing when the text breaks the syntax
// (a character outside the allowed sets, a malformed escape, an IP literal that does not
// parse, a port that is not digits).
std::optional<Components> parse(std::string_view text);

// Percent-encodes every byte a query value may not hold literally. Besides what the query syntax
// forbids, "&", "=" and "+" are encoded too, so a value can never split or join query items.
std::string percentEncodeQueryValue(std::string_view value);

// Replaces every "%" escape by its byte; nothing when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text);

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // absent for an item without "="
    bool operator==(const QueryItem&) const = default;
};

// The items of a query, in order: split at every "&", each item at its first "=", names and
// values percent-decoded with "+" kept as it is (it is no space here). The empty query has no
// items. Nothing when an escape is malformed.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query);

}  // namespace corvane::url
