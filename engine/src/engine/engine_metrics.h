// The engine's metrics facade: named histograms handed to a recorder, when one is installed.
#pragma once

#include <functional>
#include <string_view>

namespace zelkon::engine {

using HistogramRecorder = std::function<void(std::string_view name, double value)>;

// Without a recorder every value is dropped. Pass an empty function to remove it.
void set_histogram_recorder(HistogramRecorder recorder);
void record_histogram(std::string_view name, double value);

}  // namespace zelkon::engine
