// The domain-separation labels that begin the transcripts a phone signs. Host and phone must use
// exactly these bytes, each ending in one zero byte, so a signature made for one purpose can
// never be taken for another.
#pragma once

#include <array>
#include <cstdint>

namespace corvane::transport {

// Begins the transcript of a full authentication (permanent key): 24 ASCII characters and a zero.
inline constexpr std::array<std::uint8_t, 25> authenticationTranscriptLabel{
    'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'c', 'l', 'i', 'e', 'n',
    't', '-', 'a', 'u', 't', 'h', '-', 'v', '0', '0', '1', '\0'};

// Begins the transcript of a resumed authentication (resumption key): 30 ASCII characters and a
// zero.
inline constexpr std::array<std::uint8_t, 31> resumptionTranscriptLabel{
    'c', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'c', 'l', 'i', 'e', 'n', 't', '-', 'r',
    'e', 's', 'u', 'm', 'p', 't', 'i', 'o', 'n', '-', 'v', '0', '0', '1', '\0'};

}  // namespace corvane::transport
