// Content negotiation of an answer's coding from the request's Accept-Encoding field: this
// server offers gzip and identity.
#pragma once

#include <optional>
#include <string_view>

namespace zelkon::api {

enum class ContentCoding { kIdentity, kGzip };

// The coding to send to a request whose Accept-Encoding field (all its lines joined with ",")
// is `field`, or which has none.
//  - No field: identity. A client that does not ask (curl without --compressed, the command
//    line client) gets the plain bytes.
//  - gzip (or its alias x-gzip), else "*", gives gzip's weight; a coding named with q=0 is
//    refused. Codings and "q" compare without regard to case.
//  - identity is acceptable unless "identity;q=0", or "*;q=0" with no identity entry, says
//    otherwise. When it has a weight of its own (its entry or "*"), gzip goes only where its
//    weight is at least as high; without one, any listed weight above 0 prefers gzip.
//  - When neither is acceptable, identity: an answer without a coding is what a server
//    should send then.
// An element whose q is not a valid weight (q=2, q=0.5x) is ignored.
ContentCoding choose_coding(std::optional<std::string_view> field);

}  // namespace zelkon::api
