// The memory a pass leaves behind, handed back to the system.
#include "sync/pass_memory.h"

#include <malloc.h>

namespace zelkon::sync {

void give_back_freed_memory() { ::malloc_trim(0); }

}  // namespace zelkon::sync
