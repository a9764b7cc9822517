// Desktop-mode benchmark of the real executable: time from process start to the window's page
// load-finished beside headless Chromium loading the same address from the same server,
// resident memory in desktop mode beside headless mode, and CPU while idle with the window
// shown and hidden. Without a display it runs itself again under xvfb-run and dbus-run-session.
//
// Environment: ZELKON_BENCH_STARTS (default 3), ZELKON_BENCH_IDLE_SECONDS (default 60).
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr double kGoalLoadMs = 1000;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelkon-desktop-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"home", "config", "data", "runtime"})
      fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::vector<std::string> environment(const Scratch& scratch) {
  std::map<std::string, std::string> vars;
  for (const auto& entry : zelkon::test_support::current_environment()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = (scratch.root() / "home").string();
  vars["XDG_CONFIG_HOME"] = (scratch.root() / "config").string();
  vars["XDG_DATA_HOME"] = (scratch.root() / "data").string();
  vars["XDG_RUNTIME_DIR"] = (scratch.root() / "runtime").string();
  vars["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";  // no user namespaces here
  vars["NO_COLOR"] = "1";
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// One instance whose output comes back through a pipe, so each line is seen when written.
class Instance {
 public:
  Instance(const Scratch& scratch, std::vector<std::string> mode) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {ZELKON_CLIENT_BINARY,
                                     "start",
                                     "--port",
                                     "0",
                                     "--config",
                                     (scratch.root() / "config.yaml").string(),
                                     "--database",
                                     (scratch.root() / "state.zelkon").string()};
    args.insert(args.end(), mode.begin(), mode.end());
    started_ = Clock::now();
    pid_ =
        zelkon::test_support::spawn_process(std::move(args), environment(scratch), fds[1], fds[1]);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Instance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Milliseconds from the spawn until a line holds `marker`, and the rest of that line.
  std::optional<std::pair<double, std::string>> wait_for(const std::string& marker) {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      const auto at = seen_.find(marker);
      if (at != std::string::npos) {
        const auto end = seen_.find('\n', at);
        if (end != std::string::npos) {
          const double ms =
              std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
          return std::pair{ms, seen_.substr(at + marker.size(), end - at - marker.size())};
        }
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(out_fd_, buf, sizeof buf);
      if (got <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(got));
    }
    std::fputs(seen_.c_str(), stderr);
    return std::nullopt;
  }
  // Keeps reading what the instance writes later, so that it never blocks on a full pipe.
  void drain() {
    drain_ = std::thread([fd = out_fd_] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  Clock::time_point started_;
  std::string seen_;
  std::thread drain_;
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

double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpu_ms(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double tree_cpu_ms(const std::vector<pid_t>& tree) {
  double sum = 0;
  for (pid_t p : tree) sum += cpu_ms(p);
  return sum;
}

// Milliseconds for headless Chromium to load `url` and print its document.
std::optional<double> chromium_load_ms(const Scratch& scratch, const std::string& url) {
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  std::vector<double> ours, theirs, resident_desktop, resident_tree;
  for (int i = 0; i < starts; ++i) {
    Scratch scratch;
    Instance instance(scratch, {});
    auto loaded = instance.wait_for("window page loaded: ");
    if (!loaded) {
      std::fputs("desktop_bench: the window did not load its page\n", stderr);
      return 1;
    }
    instance.drain();
    ours.push_back(loaded->first);
    if (auto ms = chromium_load_ms(scratch, loaded->second)) theirs.push_back(*ms);
    resident_desktop.push_back(resident_mib(instance.pid()));
    double tree = 0;
    for (pid_t p : process_tree(instance.pid())) tree += resident_mib(p);
    resident_tree.push_back(tree);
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
    Scratch scratch;
    Instance headless(scratch, {"--headless"});
    if (headless.wait_for("listening on ")) {
      headless.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      resident_headless = resident_mib(headless.pid());
    }
  }
  fmt::print(
      "resident memory after load: desktop client process {:.1f} MiB (with WebKit's "
      "processes {:.1f} MiB), headless {:.1f} MiB\n",
      median(resident_desktop), median(resident_tree), resident_headless);

  for (const bool hidden : {false, true}) {
    Scratch scratch;
    Instance instance(scratch, hidden ? std::vector<std::string>{"--start-minimized"}
                                      : std::vector<std::string>{});
    if (!instance.wait_for("window page loaded: ")) return 1;
    instance.drain();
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
