// The libcurl functions of the client, each forwarding to libcurl as loaded by its first call.
// Without typecheck-gcc's macros: they would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include "remote/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

#include <fmt/format.h>

#include "support/shared_library.h"

namespace zelkon::remote {
namespace {

#define ZELKON_CURL_FUNCTIONS(X) \
  X(curl_global_init)            \
  X(curl_version_info)           \
  X(curl_easy_init)              \
  X(curl_easy_setopt)            \
  X(curl_easy_getinfo)           \
  X(curl_easy_perform)           \
  X(curl_easy_cleanup)           \
  X(curl_easy_strerror)          \
  X(curl_multi_init)             \
  X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle)    \
  X(curl_multi_perform)          \
  X(curl_multi_poll)             \
  X(curl_multi_wakeup)           \
  X(curl_multi_info_read)        \
  X(curl_multi_cleanup)          \
  X(curl_multi_strerror)         \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_url)                    \
  X(curl_url_set)                \
  X(curl_url_get)                \
  X(curl_url_cleanup)            \
  X(curl_free)

struct CurlTable {
#define ZELKON_CURL_ENTRY(name) decltype(&::name) name = nullptr;
  ZELKON_CURL_FUNCTIONS(ZELKON_CURL_ENTRY)
#undef ZELKON_CURL_ENTRY
};

CurlTable table;
std::once_flag load_once;
std::expected<void, std::string> load_outcome;

std::expected<void, std::string> fill_table() {
  // Local, so that its symbols are found only through this table.
  auto library = support::SharedLibrary::open(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(library.error());
  CurlTable loaded;
#define ZELKON_CURL_BIND(name) \
  if (auto found = library->find(loaded.name, #name); !found) return found;
  ZELKON_CURL_FUNCTIONS(ZELKON_CURL_BIND)
#undef ZELKON_CURL_BIND
  // Here, once, before any other call: libcurl's global set-up must not race another thread's.
  if (loaded.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(fmt::format("{} could not be initialised", kCurlLibrary));
  }
  table = loaded;
  return {};
}

// The table once loaded; none when libcurl could not be loaded.
const CurlTable* curl() { return load_curl_library() ? &table : nullptr; }

constexpr const char* kNotLoaded = "libcurl could not be loaded";

}  // namespace

std::expected<void, std::string> load_curl_library() {
  std::call_once(load_once, [] { load_outcome = fill_table(); });
  return load_outcome;
}

}  // namespace zelkon::remote

// The definitions the client's calls link to. Those that create something answer as an
// allocation failure would when libcurl is missing; the others take a handle that only a loaded
// libcurl can have made, and answer a failure for anything else.
using zelkon::remote::curl;
using zelkon::remote::kNotLoaded;

extern "C" {

curl_version_info_data* curl_version_info(CURLversion version) {
  auto* c = curl();
  return c ? c->curl_version_info(version) : nullptr;
}

CURL* curl_easy_init() {
  auto* c = curl();
  return c ? c->curl_easy_init() : nullptr;
}

// The one argument after the option has the type the option's number range names, as in
// libcurl's own reading of it.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  auto* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = c->curl_easy_setopt(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
    code = c->curl_easy_setopt(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = c->curl_easy_setopt(easy, option, va_arg(args, void (*)()));
  } else {
    code = c->curl_easy_setopt(easy, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  auto* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = c->curl_easy_getinfo(easy, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* easy) {
  auto* c = curl();
  return c ? c->curl_easy_perform(easy) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* easy) {
  if (auto* c = curl()) c->curl_easy_cleanup(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* c = curl();
  return c ? c->curl_easy_strerror(code) : kNotLoaded;
}

CURLM* curl_multi_init() {
  auto* c = curl();
  return c ? c->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto* c = curl();
  return c ? c->curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto* c = curl();
  return c ? c->curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* c = curl();
  return c ? c->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  auto* c = curl();
  return c ? c->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
           : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* c = curl();
  return c ? c->curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  auto* c = curl();
  return c ? c->curl_multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* c = curl();
  return c ? c->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* c = curl();
  return c ? c->curl_multi_strerror(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* c = curl();
  return c ? c->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* c = curl()) c->curl_slist_free_all(list);
}

CURLU* curl_url() {
  auto* c = curl();
  return c ? c->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  auto* c = curl();
  return c ? c->curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  auto* c = curl();
  return c ? c->curl_url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (auto* c = curl()) c->curl_url_cleanup(url);
}

void curl_free(void* memory) {
  if (auto* c = curl()) c->curl_free(memory);
}

}  // extern "C"
