// Base64 written straight into a text that is being built, for the JSON writer's byte strings.
#pragma once

#include <string>

#include "corvane/platform/bytes.hpp"

namespace corvane {

// Appends base64Encode(bytes) to `out`, written in place.
void base64Append(std::string& out, ByteView bytes);

}  // namespace corvane
