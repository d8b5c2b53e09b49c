// The file-upload calls of the controller: the phone asks a Mac for a grant and sends the prepared
// body under it; the Mac's service takes each finished upload and gives its verdict. The records
// are core's; these are the sizes the bridge lets cross, tested on the encoded JSON before any
// library call (a payload over them is invalidResponse).
#pragma once

#include <cstddef>

#include "corvane/core/upload_records.hpp"

namespace corvane::transport_bridge {

// A manifest's or a grant's JSON.
constexpr std::size_t maximumUploadMetadataBytes = 131'072;
// A result's JSON.
constexpr std::size_t maximumUploadResultBytes = 65'536;

}  // namespace corvane::transport_bridge
