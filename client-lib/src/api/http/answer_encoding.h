// Which answers leave gzip-compressed, and in what form.
#pragma once

#include <cstddef>

#include "api/http/router.h"

namespace zelkon::api {

// JSON answers at least this long may be compressed. Below it the bytes saved are worth less
// than the client's own cost of inflating them: over loopback, copying 8 KiB costs the server
// about a microsecond; over a network, it fits in the first round trip's window anyway.
inline constexpr std::size_t kGzipMinBytes = 8 * 1024;

// How the request's connection is reached. Compressing JSON at the fastest level costs about
// 1.4 ms of CPU per MB; sending it over loopback costs the server about 0.25 ms per MB. So over
// loopback only an answer that is compressed once and sent many times (a kept answer) is worth
// compressing; over a network the transfer costs far more than compressing.
enum class Link { kLoopback, kNetwork };

// Gives a handler's answer to `request` the coding its Accept-Encoding asks for (see
// choose_coding). Only a JSON body of at least kGzipMinBytes, not streamed, not deferred and
// not already coded is compressed: a kept answer as its kept gzip form; any other only over
// a network, compressed now. Such an answer, whatever coding it gets, carries
// "Vary: Accept-Encoding" so that a cache keeps the forms apart; others are left untouched.
// A HEAD request gets the headers of the GET answer, its Content-Length included.
void encode_answer(const Request& request, Response& response, Link link);

}  // namespace zelkon::api
