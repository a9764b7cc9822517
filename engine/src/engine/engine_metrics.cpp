// The process-wide histogram recorder hook.
#include "engine/engine_metrics.h"

#include <memory>
#include <mutex>

namespace zelkon::engine {

namespace {

// Guards `recorder`; held only to copy or swap the function, never while it runs.
std::mutex recorder_lock;
std::shared_ptr<HistogramRecorder> recorder;

}  // namespace

void set_histogram_recorder(HistogramRecorder r) {
  std::lock_guard guard(recorder_lock);
  recorder = r ? std::make_shared<HistogramRecorder>(std::move(r)) : nullptr;
}

void record_histogram(std::string_view name, double value) {
  std::shared_ptr<HistogramRecorder> current;
  {
    std::lock_guard guard(recorder_lock);
    current = recorder;
  }
  if (current) (*current)(name, value);
}

}  // namespace zelkon::engine
