// A library loaded at run time and never closed, and its functions found by name: how the
// client reaches the libraries that only some of its modes need (libcurl, GLib, GTK, WebKit).
#pragma once

#include <dlfcn.h>

#include <expected>
#include <string>

#include <fmt/format.h>

namespace zelkon::support {

class SharedLibrary {
 public:
  // dlopen with `mode`. Never closed: these libraries keep threads and global state until the
  // process ends. The error names the library and the loader's reason.
  static std::expected<SharedLibrary, std::string> open(const char* name, int mode) {
    void* handle = ::dlopen(name, mode);
    if (handle == nullptr) {
      return std::unexpected(fmt::format("cannot load {}: {}", name, ::dlerror()));
    }
    return SharedLibrary(name, handle);
  }

  // Sets `function` to the library's function `symbol` (searched in its dependencies too); the
  // error names the one missing.
  template <typename Function>
  std::expected<void, std::string> find(Function& function, const char* symbol) const {
    function = reinterpret_cast<Function>(::dlsym(handle_, symbol));
    if (function == nullptr) {
      return std::unexpected(fmt::format("{} has no function {}", name_, symbol));
    }
    return {};
  }

 private:
  SharedLibrary(const char* name, void* handle) : name_(name), handle_(handle) {}

  const char* name_;
  void* handle_;
};

}  // namespace zelkon::support
