// The numbered steps of the index block's online growth, for crash tests and benchmarks that
// stop or watch a growth between them.
#pragma once

#include <functional>

namespace zelkon::engine {

// Crash tests: the online growth ends the process (_exit with kGrowthCrashExitCode) right
// after the numbered step. 0 disables it.
//   1 journal written, room behind the log set aside and pages frozen (the copy starts; no
//   lock is held until step 3), 2 copies synced, 3 final header written (naming the front
//   void), 4 front void written and a header that no longer names it written,
//   5 block swapped: the index in memory, the new pages not written yet (no lock is held
//   until step 7), 6 new pages synced, 7 pages given to readers and a checkpoint written.
inline constexpr int kGrowthCrashExitCode = 86;
void set_growth_crash_point_for_testing(int step);
// Tests: called on the growth's thread at every step, before the crash point.
using GrowthStepHook = std::function<void(int step)>;
void set_growth_step_hook_for_testing(GrowthStepHook hook);

}  // namespace zelkon::engine
