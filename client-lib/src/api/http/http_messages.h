// Private to the HTTP server's session files: how answers become Beast messages and leave
// within the stall limit.
#pragma once

#include <cstddef>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "api/http/server_internals.h"

namespace zelkon::api::detail {

// The longest request line and header block read.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

inline bool framing_header(std::string_view name) {
  namespace beast = boost::beast;
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

template <class Message>
void copy_headers(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers)
    if (!framing_header(name)) message.insert(name, value);
}

// Writes what the serializer holds (only its header when `header_only`), each pause of the
// client bounded by the stall limit. False when the write failed or timed out.
template <class Serializer>
asio::awaitable<bool> write_serialized(Connection& c, Serializer& serializer, bool header_only) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  while (!ec && !(header_only ? serializer.is_header_done() : serializer.is_done())) {
    c.stream.expires_after(c.core->options.stall_timeout);
    co_await http::async_write_some(c.stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  c.stream.expires_never();
  co_return !ec;
}

}  // namespace zelkon::api::detail
