// Copying out of a read-only file map so that a page the kernel cannot supply is an error.
#pragma once

#include <cstddef>

namespace zelkon::engine {

// Copies `size` bytes from `from`, which lies in a file map, to `to`. False when the copy met
// a page the file no longer holds (cut short) or the disk could not read: the SIGBUS that
// would end the process is caught for the copy and turned into this answer. A SIGBUS outside
// such a copy keeps its usual effect.
bool copy_from_map(void* to, const void* from, std::size_t size);

}  // namespace zelkon::engine
