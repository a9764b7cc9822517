// Resident-memory sampling of long operations and the "[gc-mem]" report line.
#include "engine/mem_profile.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "engine/binary_utils.h"

namespace zelkon::engine {

namespace {

// Reads the environment on each call, so the switch can change between two profiles in one
// process. A set but empty variable counts as off. The text itself is not interpreted, so "0"
// turns profiling on just as "1" does, as long as utf8_error() has no complaint.
bool profiling_enabled() {
  const char* value = std::getenv("ZELKON_GC_MEM_PROFILE");
  return value != nullptr && *value != '\0' && utf8_error(value).empty();
}

// "  1234 kB" -> 1234; none when the number does not parse or overflows.
std::optional<std::uint64_t> parse_kb(std::string_view rest) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  // The unit goes first and the blanks before it after, so "12  kB" also ends as "12". A number
  // without a unit is accepted too.
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " kB") rest.remove_suffix(3);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  // from_chars takes no plus sign, so one is dropped here. A second sign is left in place and
  // makes the parse fail.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Both tests are needed: ec reports overflow or a missing number, while end catches trailing
  // text, as in "12x", where from_chars succeeds after two characters.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

// Walks the text line by line without copying it, and the order of the two fields does not matter.
// When a field appears twice the last readable value wins: "VmRSS: 5 kB" followed by an unreadable
// VmRSS line still gives 5.
ProcStatus parse_proc_status(std::string_view text) {
  ProcStatus status;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line feed. Then nl is npos, substr(0, npos) has taken the rest, and
    // text must be emptied by hand for the loop to end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // rfind with position 0 tests only the start of the line, so it is a prefix check that does
    // not search the rest. The prefix is six characters, hence substr(6) below.
    if (line.rfind("VmRSS:", 0) == 0) {
      if (auto v = parse_kb(line.substr(6))) status.vm_rss_kb = *v;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      if (auto v = parse_kb(line.substr(6))) status.vm_hwm_kb = *v;
    }
  }
  return status;
}

// A file that cannot be opened gives zeros, the same answer as missing fields, so callers cannot
// tell the two apart. The temporary string from text.str() lives until the parse returns, and the
// result keeps numbers only, no view into it.
ProcStatus read_proc_status_kb() {
  std::ifstream in("/proc/self/status");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse_proc_status(text.str());
}

// Picks the unit by the size of the value, then splits it by integer division, so nothing is
// rounded. 1250000000 ns gives whole 1 and fraction 250000000, printed as "1.25s". A negative
// duration is shown as "0ns".
std::string format_short_duration(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  auto with_unit = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    // The padding keeps the leading zeros of the fraction: 1005000 ns leaves 5000, which must
    // become "005000" and then "005" for "1.005ms". Without it the result would read "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1000000000) return with_unit(ns / 1000000000, ns % 1000000000, 9, "s");
  if (ns >= 1000000) return with_unit(ns / 1000000, ns % 1000000, 6, "ms");
  if (ns >= 1000) return with_unit(ns / 1000, ns % 1000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// The sizes come in kB and are divided by 1024 with the remainder dropped, so 2047 kB is reported
// as 1 MB and anything below 1024 kB as 0.
std::string gc_mem_report(const std::string& label, std::uint64_t baseline_rss,
                          std::uint64_t peak_rss, std::uint64_t end_rss, std::uint64_t delta_hwm,
                          std::chrono::nanoseconds elapsed) {
  return fmt::format(
      "[gc-mem] {}: baseline_rss={} MB peak_rss={} MB end_rss={} MB delta_hwm={} MB elapsed={}",
      label, baseline_rss / 1024, peak_rss / 1024, end_rss / 1024, delta_hwm / 1024,
      format_short_duration(elapsed));
}

// Takes the baseline, then starts a thread that keeps the highest resident size seen in `peak`
// until gc_mem_profile_finish() sets `stop`. With profiling off no thread starts and /proc is not
// read, but both shared values still exist. An enabled profile must be finished, because
// destroying a std::thread that is still joinable ends the process.
GcMemProfile gc_mem_profile_start(std::string label, std::chrono::milliseconds interval) {
  GcMemProfile p;
  p.label = std::move(label);
  p.peak = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.stop = std::make_shared<std::atomic<bool>>(true);
  if (!profiling_enabled()) {
    p.start = std::chrono::steady_clock::now();
    return p;
  }
  p.enabled = true;
  p.baseline_rss = read_proc_status_kb().vm_rss_kb;
  p.baseline_hwm = read_proc_status_kb().vm_hwm_kb;
  // Peak starts at the baseline and `stop` is cleared before the thread exists; otherwise the
  // sampler could see the initial true and leave at once.
  p.peak->store(p.baseline_rss);
  p.stop->store(false);
  try {
    // The thread captures the shared pointers by value and not `p`, so it keeps working on the
    // same two values when the profile is moved to its owner.
    p.sampler = std::thread([peak = p.peak, stop = p.stop, interval] {
      while (!stop->load()) {
        std::uint64_t rss = read_proc_status_kb().vm_rss_kb;
        std::uint64_t old = peak->load();
        // Raises the peak but never lowers it. A failed exchange reloads `old`, so the loop ends
        // once the stored peak is at least rss or the exchange succeeds.
        while (rss > old && !peak->compare_exchange_weak(old, rss)) {
        }
        std::this_thread::sleep_for(interval);
      }
    });
    // Thread names are limited to 15 bytes by the kernel.
    std::string name = fmt::format("rss-sampler-{}", p.label).substr(0, 15);
    // The prefix takes 12 of the 15 bytes, so three remain for the label: "short" gives
    // "rss-sampler-sho". A longer name would be refused by the call, not cut.
    pthread_setname_np(p.sampler.native_handle(), name.c_str());
  } catch (const std::system_error&) {
    // No sampler: the report still uses the high-water mark.
  }
  // The clock starts last, which keeps the baseline reads and the thread start out of the elapsed
  // time.
  p.start = std::chrono::steady_clock::now();
  return p;
}

// Clearing `enabled` makes a second call do nothing, so an explicit finish followed by another
// prints one line. `stop` has to be set before the join, or the sampler would never return. The
// join may wait for the rest of one sampling interval, and that wait is part of the elapsed time.
void gc_mem_profile_finish(GcMemProfile& p) {
  if (!p.enabled) return;
  p.enabled = false;
  p.stop->store(true);
  if (p.sampler.joinable()) p.sampler.join();
  const std::uint64_t end_rss = read_proc_status_kb().vm_rss_kb;
  const std::uint64_t end_hwm = read_proc_status_kb().vm_hwm_kb;
  // The counters are unsigned, so a mark that did not rise must give 0 here and not wrap to a huge
  // number.
  const std::uint64_t delta_hwm = end_hwm > p.baseline_hwm ? end_hwm - p.baseline_hwm : 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t grown = p.baseline_rss > max - delta_hwm ? max : p.baseline_rss + delta_hwm;
  // Samples can miss a short spike between two reads, while the high-water mark cannot be told
  // apart from growth before the start. So the larger of the two estimates is used: with baseline
  // 2000, mark 3000 to 3500 and a sampled peak of 2300, the result is max(2300, 2000 + 500) =
  // 2500. The sum above saturates at the maximum.
  const std::uint64_t peak_rss = std::max(p.peak->load(), grown);
  std::string line = gc_mem_report(p.label, p.baseline_rss, peak_rss, end_rss, delta_hwm,
                                   std::chrono::steady_clock::now() - p.start) +
                     "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zelkon::engine
