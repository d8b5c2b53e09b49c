// A 16-byte universally unique identifier. Its text is upper case, 8-4-4-4-12 hexadecimal digits
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); parsing accepts either case and nothing else.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class Uuid {
  public:
    static constexpr std::size_t textLength = 36;

    Uuid() = default;  // all zero
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A random (version 4) identifier.
    static Uuid random();
    // The identifier written as exactly 36 characters with hyphens after the 8th, 12th, 16th and
    // 20th hexadecimal digit; nullopt for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace corvane

template <>
struct std::hash<corvane::Uuid> {
    std::size_t operator()(const corvane::Uuid& uuid) const noexcept;
};
