// The process-wide limit on the file pages that the engine's maps keep resident.
#pragma once

#include <cstddef>

namespace zelkon::engine {

// Mapped file pages count in the process's resident size, and the kernel takes them back only
// under memory pressure: a process that reads across a file of hundreds of MiB (every version
// of a tree that a long run of commits rewrote) shows as holding all of it. A map made while a
// limit is set (MapRegions) never asks for whole regions. Its reads fault their pages in (a
// fault maps at most the address-aligned 2 MiB window around its page: 64 KiB of fault-around,
// or a large block of the file cache) while the windows made resident fit under the limit; a read
// that would pass it is told to read with pread instead. After a few thousand of those, the map
// drops its windows from the page tables with MADV_DONTNEED (which leaves a shared file map's pages
// in the file cache: the next read of one refaults without a disk read), so that the resident
// windows follow the reads of the moment. So each map holds at most the limit.
//
// Random reads over more than the limit then cost a system call each, where an unlimited map
// reads without one: a limit is for a process whose memory matters more than that (the
// client), not for a database server. 0 (the default) sets no limit. Maps made before keep
// theirs.
void set_map_resident_limit(std::size_t bytes);
std::size_t map_resident_limit();

// Drops from the page tables every page that the maps made under a limit hold now, with
// MADV_DONTNEED. The maps stay valid and their bytes unchanged: a shared file map's pages stay
// in the file cache, and the next read of one (a reader still inside a page included) faults it
// back in. For the end of a long run of reads, such as a sync pass, after which the process
// would otherwise go on holding the limit's worth of each map until memory grew short.
void release_mapped_pages();

// A read through a limited map: reset_map_read_fits(), prepare() of its range, then
// map_read_fits() says whether to copy from the map (true) or read with pread (false). Per
// thread; always true for a map without a limit.
void reset_map_read_fits();
bool map_read_fits();

}  // namespace zelkon::engine
