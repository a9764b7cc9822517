// The median of a benchmark's runs, shared by the benchmarks of the real executable.
#pragma once

#include <algorithm>
#include <vector>

namespace zelkon::bench {

// The middle of `values` (the upper one of an even count); `values` is not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace zelkon::bench
