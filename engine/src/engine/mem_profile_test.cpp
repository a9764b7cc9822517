// Memory profiling: /proc/self/status parsing, the report line and the environment switch.
#include "engine/mem_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelkon::engine {
namespace {

TEST(MemProfile, ParsesStatus) {
  struct Case {
    std::string text;
    std::uint64_t rss, hwm;
  };
  // The rows cover either field order, a plus sign with CRLF line ends, an unreadable repeat that
  // must not erase the earlier 5, a number too large for 64 bits, and empty text.
  const Case cases[] = {
      {"Name:\tx\nVmHWM:\t  4096 kB\nVmRSS:\t  2047 kB\n", 2047, 4096},
      {"VmRSS:\t+12 kB\r\nVmHWM:\t7 kB\r\n", 12, 7},
      {"VmRSS:\t5 kB\nVmRSS:\tnot-a-number kB\n", 5, 0},
      {"VmRSS:\t99999999999999999999999 kB\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    ProcStatus s = parse_proc_status(c.text);
    EXPECT_EQ(s.vm_rss_kb, c.rss) << c.text;
    EXPECT_EQ(s.vm_hwm_kb, c.hwm) << c.text;
  }
  // Reads the real file of the test process, so this line needs a mounted /proc.
  EXPECT_GT(read_proc_status_kb().vm_rss_kb, 0u);
}

TEST(MemProfile, ReportLine) {
  using namespace std::chrono;
  // 2047 kB shows that sizes are cut and not rounded: it reports 1 MB, one kB short of 2. The
  // string has no line feed, which gc_mem_profile_finish() adds.
  EXPECT_EQ(gc_mem_report("rebuild_kv", 2047, 4096, 3072, 1024, milliseconds(1250)),
            "[gc-mem] rebuild_kv: baseline_rss=1 MB peak_rss=4 MB end_rss=3 MB delta_hwm=1 MB "
            "elapsed=1.25s");
  EXPECT_EQ(format_short_duration(milliseconds(250)), "250ms");
  // 1500 µs has passed the 1000 µs limit, so it moves up to ms with a fraction; 999 ns below stays
  // just under the first limit.
  EXPECT_EQ(format_short_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_short_duration(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_short_duration(seconds(2)), "2s");
}

TEST(MemProfile, EnvironmentSwitch) {
  ::setenv("ZELKON_GC_MEM_PROFILE", "", 1);
  // The variable is set but empty here, which must count as off. Finishing such a profile has to
  // be harmless, since GcMemProfileScope does so in its destructor without looking at `enabled`.
  GcMemProfile off = gc_mem_profile_start("x", std::chrono::milliseconds(1));
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.sampler.joinable());
  gc_mem_profile_finish(off);

  ::setenv("ZELKON_GC_MEM_PROFILE", "1", 1);
  ::testing::internal::CaptureStderr();
  GcMemProfile on = gc_mem_profile_start("short", std::chrono::milliseconds(1));
  EXPECT_TRUE(on.enabled);
  EXPECT_GT(on.baseline_rss, 0u);
  // The line is written during this call, so the capture must begin before it and be read after
  // it.
  gc_mem_profile_finish(on);
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ZELKON_GC_MEM_PROFILE");
  // A prefix check only, because the sizes and the elapsed time differ from run to run.
  EXPECT_EQ(out.rfind("[gc-mem] short: baseline_rss=", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace zelkon::engine
