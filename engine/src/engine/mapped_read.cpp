// copy_from_map: a per-thread recovery point that the process's SIGBUS handler jumps back to.
#include "engine/mapped_read.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>

namespace zelkon::engine {

namespace {

// Set only while this thread copies out of a map. Volatile, with signal fences around the
// copy, so that the compiler neither drops nor moves the stores around it.
thread_local sigjmp_buf* volatile t_recovery = nullptr;
struct sigaction g_previous {};

void on_sigbus(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* recovery = t_recovery) {
    t_recovery = nullptr;
    siglongjmp(*recovery, 1);
  }
  // Not ours: the previous disposition handles it when the faulting access runs again (or,
  // for a signal sent by another process, right here).
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  sigaction(SIGBUS, &restore, nullptr);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  // SA_NODEFER: the jump leaves the handler without restoring the signal mask (saving it in
  // sigsetjmp would cost a system call per copy), so SIGBUS must not stay blocked.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

bool copy_from_map(void* to, const void* from, std::size_t size) {
  struct Copy {
    void* to;
    const void* from;
    std::size_t size;
  } copy{to, from, size};
  return run_in_map(
      [](void* c) {
        auto* args = static_cast<Copy*>(c);
        std::memcpy(args->to, args->from, args->size);
      },
      &copy);
}

bool run_in_map(void (*fn)(void*), void* arg) {
  // Installed once, on the first read through a map (a guarded static, no lock after it).
  static const bool installed = (install_handler(), true);
  (void)installed;
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 0) != 0) return false;
  t_recovery = &recovery;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_recovery = nullptr;
  return true;
}

}  // namespace zelkon::engine
