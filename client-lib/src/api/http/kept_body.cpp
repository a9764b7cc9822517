// A kept answer's gzip form, compressed on first demand.
#include "api/http/kept_body.h"

#include "api/http/gzip_text.h"

namespace zelkon::api {

const std::string& KeptBody::gzip() const {
  std::call_once(gzip_made_, [this] { gzip_ = gzip_text(*text_, kKeptGzipLevel); });
  return gzip_;
}

}  // namespace zelkon::api
