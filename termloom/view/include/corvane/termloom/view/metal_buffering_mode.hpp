// Where the GPU renderer keeps a frame's records: in buffers of each row, kept while the row is
// unchanged, or copied into one set of pooled buffers every frame.
#pragma once

namespace corvane::termloom::view {

enum class MetalBufferingMode { perRowPersistent, perFrameAggregated };

}  // namespace corvane::termloom::view
