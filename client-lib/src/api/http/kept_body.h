// The body of an answer that a route keeps and sends to many requests, with its gzip form
// made at most once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace zelkon::api {

class KeptBody {
 public:
  explicit KeptBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  explicit KeptBody(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& text() const { return *text_; }
  // The text gzip-compressed. The first caller compresses it (only once a client asks for
  // gzip, so a body no such client reads is never compressed); later callers share it.
  const std::string& gzip() const;

 private:
  std::shared_ptr<const std::string> text_;
  mutable std::once_flag gzip_made_;
  mutable std::string gzip_;  // written once under gzip_made_, read-only afterwards
};

using KeptBodyPtr = std::shared_ptr<const KeptBody>;

inline KeptBodyPtr make_kept_body(std::string text) {
  return std::make_shared<const KeptBody>(std::move(text));
}

}  // namespace zelkon::api
