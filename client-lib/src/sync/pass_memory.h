// The memory a pass leaves behind.
#pragma once

namespace zelkon::sync {

// A pass over many files frees most of what it used at its end, but the allocator keeps the
// freed pages for reuse; handed back, an idle client holds only what it really keeps.
void give_back_freed_memory();

}  // namespace zelkon::sync
