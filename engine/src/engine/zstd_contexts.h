// zstd contexts kept one per thread.
#pragma once

#include <zstd.h>

#include <cstddef>

namespace zelkon::engine {

// This thread's context of type T, made with `make` at its first use and freed with `release`
// when the thread ends; null when it could not be made. Making one for each call cost more
// than compressing or decoding a small document with it.
template <typename T, T* (*make)(), std::size_t (*release)(T*)>
T* thread_zstd_context() {
  struct Owned {
    T* context = make();
    ~Owned() { release(context); }
  };
  thread_local Owned owned;
  return owned.context;
}

}  // namespace zelkon::engine
