// libcurl is loaded on its first use instead of at process start. Debian's libcurl brings about
// thirty libraries (GnuTLS, Kerberos, LDAP, SASL, libssh2, nghttp2, ...) whose loading and
// relocation cost every start several milliseconds and megabytes, while `--version` and a
// headless start up to its open listener need none of them.
//
// The executable does not link libcurl: curl_library.cpp defines the libcurl functions the code
// calls, each forwarding to the library that the first call loads. Callers keep including
// <curl/curl.h> and calling libcurl as usual; a libcurl function missing from that file fails
// the link.
#pragma once

#include <expected>
#include <string>

namespace zelkon::remote {

// The library's file; its soname, so that the one the package manager installed is found.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Loads libcurl and runs its global set-up once; later calls return the first outcome. The reason
// when the library or one of its functions cannot be found. Until it succeeds, the functions that
// create a handle return none, so a caller sees an ordinary creation failure.
std::expected<void, std::string> load_curl_library();

}  // namespace zelkon::remote
