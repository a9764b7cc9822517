// Desktop-mode benchmark of the real executable: time from process start to the window's page
// load-finished beside headless Chromium loading the same address from the same server,
// resident memory in desktop mode beside headless mode, split by process and by what holds it,
// and CPU while idle with the window shown and hidden. Without a display it runs itself again under
// xvfb-run and dbus-run-session.
//
// Environment: ZELKON_BENCH_STARTS (default 3), ZELKON_BENCH_IDLE_SECONDS (default 60).
#include <fmt/format.h>

#include <cstdint>
#include <unordered_set>

#include "headless_instance.h"

namespace {

using namespace zelkon::bench;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr double kGoalLoadMs = 1000;
constexpr double kGoalTreeMiB = 300;

// The scratch directories of one desktop instance, with the variables a window needs here.
struct DesktopScratch : Scratch {
  DesktopScratch() : Scratch("desktop") {
    const fs::path runtime = root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    extra_env["XDG_RUNTIME_DIR"] = runtime.string();
    extra_env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";  // no user namespaces here
    extra_env["NO_COLOR"] = "1";
  }
};

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return {};
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// `pid` and every process below it (WebKit's web and network processes).
std::vector<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(std::stoi(name));
    if (fields.size() > 1) parent[std::stoi(name)] = std::stoi(fields[1]);
  }
  std::vector<pid_t> tree = {pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, up] : parent) {
      if (up == tree[i]) tree.push_back(child);
    }
  }
  return tree;
}

// A process's resident memory (RSS) and its proportional share (PSS). The sum of RSS over the
// tree counts the WebKit libraries once for each of the three processes that map them; PSS
// splits each shared page among all processes mapping it, so its sum is what the window adds,
// or a little less while other programs map the same libraries. RSS is split by what holds
// it: the process's own memory (mappings of no file: heaps, stacks, the page's data), the
// libraries' data that the loader relocated or the process wrote (copied on write, so private
// to the process), and the rest, pages of files (the libraries' code and tables, fonts, the
// window's shared pixels).
struct Footprint {
  double rss_mib = 0;
  double pss_mib = 0;
  double own_mib = 0;
  double relocated_mib = 0;
};

Footprint footprint(pid_t pid) {
  Footprint f;
  f.rss_mib = std::max(0.0, resident_mib(pid));
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  bool file = false;
  std::uint64_t start = 0, end = 0;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header: its range, then four fields, then the name of its file, of a kind
    // of memory ("[heap]", "[stack]") or nothing.
    int name_at = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &name_at) >= 2) {
      file = name_at > 0 && line.c_str()[name_at] == '/';
      continue;
    }
    const auto kib = [&](std::size_t prefix) { return std::stod(line.substr(prefix)) / 1024.0; };
    if (line.starts_with("Pss:")) f.pss_mib += kib(4);
    if (line.starts_with("Rss:") && !file) f.own_mib += kib(4);
    if (line.starts_with("Anonymous:") && file) f.relocated_mib += kib(10);
  }
  return f;
}

// The physical pages resident in any process of `tree`, each counted once however many of them
// map it, and whatever other programs map it too: what the window holds, with no share of it
// depending on the rest of the machine. It needs the page frame numbers in /proc/PID/pagemap,
// which the kernel shows only to a privileged reader; none without them.
std::optional<double> distinct_mib(const std::vector<pid_t>& tree) {
  constexpr std::uint64_t kPresent = 1ull << 63, kFrameMask = (1ull << 55) - 1;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries(4096);
  for (pid_t pid : tree) {
    const int pagemap = ::open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    // smaps rather than maps: the areas with nothing resident (the JavaScript engine reserves
    // gigabytes of address space) are skipped without reading their entries.
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::uint64_t start = 0, end = 0;
    for (std::string line; std::getline(smaps, line);) {
      if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) continue;
      if (!line.starts_with("Rss:") || std::stoull(line.substr(4)) == 0) continue;
      for (std::uint64_t at = start / page; at < end / page;) {
        const std::size_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
        const ssize_t got = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                                    static_cast<off_t>(at * sizeof(std::uint64_t)));
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(std::uint64_t); ++i) {
          if ((entries[i] & kPresent) == 0) continue;
          if ((entries[i] & kFrameMask) == 0) {
            ::close(pagemap);
            return std::nullopt;  // frame numbers hidden from this reader
          }
          frames.insert(entries[i] & kFrameMask);
        }
        at += static_cast<std::uint64_t>(got) / sizeof(std::uint64_t);
      }
    }
    ::close(pagemap);
  }
  return static_cast<double>(frames.size() * page) / (1024.0 * 1024.0);
}

std::string process_name(pid_t pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

double tree_cpu_ms(const std::vector<pid_t>& tree) {
  double sum = 0;
  for (pid_t p : tree) sum += std::max(0.0, cpu_ms(p));
  return sum;
}

// Milliseconds for headless Chromium to load `url` and print its document.
std::optional<double> chromium_load_ms(const DesktopScratch& scratch, const std::string& url) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto start = Clock::now();
  const pid_t pid = zelkon::test_support::spawn_process(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + (scratch.root() / "chromium").string(), "--dump-dom",
       url},
      environment(scratch), null_fd, null_fd);
  ::close(null_fd);
  if (pid <= 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') &&
      std::getenv("ZELKON_BENCH_UNDER_XVFB") == nullptr) {
    ::setenv("ZELKON_BENCH_UNDER_XVFB", "1", 1);
    std::vector<const char*> args = {"xvfb-run",         "-a", "-s",    "-screen 0 1600x1200x24",
                                     "dbus-run-session", "--", argv[0], nullptr};
    ::execvp("xvfb-run", const_cast<char* const*>(args.data()));
    std::fputs("desktop_bench: no display and no xvfb-run; skipped\n", stderr);
    return 0;
  }
  const int starts = std::max(1, env_int("ZELKON_BENCH_STARTS", 3));
  const int idle_seconds = env_int("ZELKON_BENCH_IDLE_SECONDS", 60);

  std::vector<double> ours, theirs, resident_desktop, resident_tree, distinct_tree;
  std::map<std::string, std::vector<Footprint>> by_process;
  std::vector<Footprint> trees;
  for (int i = 0; i < starts; ++i) {
    DesktopScratch scratch;
    Instance instance(scratch, {});
    auto loaded = instance.wait_for_line("window page loaded: ", kDeadline);
    if (!loaded) {
      std::fputs("desktop_bench: the window did not load its page\n", stderr);
      return 1;
    }
    ours.push_back(loaded->first);
    if (auto ms = chromium_load_ms(scratch, loaded->second)) theirs.push_back(*ms);
    // The first paints come after load-finished; Chromium's run above gives them time.
    resident_desktop.push_back(resident_mib(instance.pid()));
    Footprint tree;
    const auto processes = process_tree(instance.pid());
    if (auto mib = distinct_mib(processes)) distinct_tree.push_back(*mib);
    for (pid_t p : processes) {
      const Footprint one = footprint(p);
      tree.rss_mib += one.rss_mib;
      tree.pss_mib += one.pss_mib;
      tree.own_mib += one.own_mib;
      tree.relocated_mib += one.relocated_mib;
      by_process[process_name(p)].push_back(one);
    }
    trees.push_back(tree);
    resident_tree.push_back(tree.rss_mib);
  }
  fmt::print(
      "start to the window's load-finished over {} starts: median {:.0f} ms, max {:.0f} ms "
      "(goal: under {:.0f} ms)\n",
      starts, median(ours), *std::max_element(ours.begin(), ours.end()), kGoalLoadMs);
  if (!theirs.empty()) {
    fmt::print(
        "headless Chromium start to its document of the same address: median {:.0f} ms "
        "(ratio ours/Chromium {:.2f}, goal: within 2)\n",
        median(theirs), median(ours) / median(theirs));
  }

  double resident_headless = 0;
  {
    Scratch scratch("desktop-headless");
    Instance headless(scratch);
    if (headless.wait_until_listening()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      resident_headless = resident_mib(headless.pid());
    }
  }
  fmt::print(
      "resident memory after load: desktop client process {:.1f} MiB (with WebKit's "
      "processes {:.1f} MiB, goal: under {:.0f} MiB), headless {:.1f} MiB\n",
      median(resident_desktop), median(resident_tree), kGoalTreeMiB, resident_headless);
  const auto print_footprint = [](const std::string& name, const std::vector<Footprint>& readings) {
    std::vector<double> rss, pss, own, relocated;
    for (const auto& r : readings) {
      rss.push_back(r.rss_mib);
      pss.push_back(r.pss_mib);
      own.push_back(r.own_mib);
      relocated.push_back(r.relocated_mib);
    }
    fmt::print(
        "  {:<24} RSS {:6.1f} MiB  PSS {:6.1f} MiB  own {:5.1f} MiB  libraries' relocated data "
        "{:5.1f} MiB  file pages {:6.1f} MiB\n",
        name, median(rss), median(pss), median(own), median(relocated),
        median(rss) - median(own) - median(relocated));
  };
  for (const auto& [name, readings] : by_process) print_footprint(name, readings);
  print_footprint("all", trees);
  if (!distinct_tree.empty()) {
    fmt::print("  {:<24} {:.1f} MiB, each page once\n", "distinct pages of all",
               median(distinct_tree));
  }

  for (const bool hidden : {false, true}) {
    DesktopScratch scratch;
    Instance instance(scratch, hidden ? std::vector<std::string>{"--start-minimized"}
                                      : std::vector<std::string>{});
    if (!instance.wait_for_line("window page loaded: ", kDeadline)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first paints settle
    const auto tree = process_tree(instance.pid());
    const double own_before = cpu_ms(instance.pid());
    const double before = tree_cpu_ms(tree);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    fmt::print(
        "CPU over {} s idle with the window {}: client {:.0f} ms, with WebKit's processes "
        "{:.0f} ms (goal: near zero)\n",
        idle_seconds, hidden ? "hidden" : "shown", cpu_ms(instance.pid()) - own_before,
        tree_cpu_ms(tree) - before);
  }
  return 0;
}
