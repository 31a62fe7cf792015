#pragma once

// For tests that must name a blob's temporary file before it is written.

#include <cstdint>

namespace quillmarch {

// The sequence number the next blob write will take; any thread. Defined
// beside the counter in blob_store.cpp.
std::uint64_t peek_write_sequence();

}  // namespace quillmarch
