// Copying out of a read-only file map so that a page the kernel cannot supply is an error.
#pragma once

#include <cstddef>
#include <type_traits>

namespace zelkon::engine {

// Copies `size` bytes from `from`, which lies in a file map, to `to`. False when the copy met
// a page the file no longer holds (cut short) or the disk could not read: the SIGBUS that
// would end the process is caught for the copy and turned into this answer. A SIGBUS outside
// such a copy keeps its usual effect.
bool copy_from_map(void* to, const void* from, std::size_t size);

// Runs `read`, which reads bytes in a file map, with the same guard: false when it met a page
// the kernel could not supply, and `read` was then cut short where it stood. So `read` only
// reads and writes plain memory: no allocation, no lock, nothing that a jump out of it would
// leave half done.
template <class Read>
bool read_in_map(Read&& read) {
  using Fn = std::remove_reference_t<Read>;
  return run_in_map([](void* r) { (*static_cast<Fn*>(r))(); }, &read);
}

// read_in_map() without the template: calls `fn(arg)` under the guard.
bool run_in_map(void (*fn)(void*), void* arg);

}  // namespace zelkon::engine
