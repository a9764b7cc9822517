// Memory profiling of long engine operations, on while ZELKON_GC_MEM_PROFILE is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zelkon::engine {

struct ProcStatus {
  std::uint64_t vm_rss_kb = 0;
  std::uint64_t vm_hwm_kb = 0;
};

// VmRSS and VmHWM of "/proc/self/status" (0 for a value not found).
ProcStatus read_proc_status_kb();
// The same parse over a given text (for tests).
ProcStatus parse_proc_status(std::string_view text);

// A duration in its short form: the largest unit of s, ms, µs, ns with an integer part >= 1.
std::string format_short_duration(std::chrono::nanoseconds elapsed);

struct GcMemProfile {
  std::string label;
  std::uint64_t baseline_rss = 0;
  std::uint64_t baseline_hwm = 0;
  std::thread sampler;
  std::shared_ptr<std::atomic<std::uint64_t>> peak;
  std::shared_ptr<std::atomic<bool>> stop;
  std::chrono::steady_clock::time_point start;
  bool enabled = false;
};

GcMemProfile gc_mem_profile_start(std::string label, std::chrono::milliseconds interval);
// Ends the profile and, when profiling is on, writes the "[gc-mem] ..." line to stderr.
void gc_mem_profile_finish(GcMemProfile& profile);

// The report line without its line feed (exposed for tests).
std::string gc_mem_report(const std::string& label, std::uint64_t baseline_rss,
                          std::uint64_t peak_rss, std::uint64_t end_rss, std::uint64_t delta_hwm,
                          std::chrono::nanoseconds elapsed);

// Finishes a profile on every way out of a scope.
class GcMemProfileScope {
 public:
  GcMemProfileScope(std::string label, std::chrono::milliseconds interval)
      : profile_(gc_mem_profile_start(std::move(label), interval)) {}
  ~GcMemProfileScope() { gc_mem_profile_finish(profile_); }
  GcMemProfileScope(const GcMemProfileScope&) = delete;
  GcMemProfileScope& operator=(const GcMemProfileScope&) = delete;

 private:
  GcMemProfile profile_;
};

}  // namespace zelkon::engine
