// A stand-in update service on loopback, scriptable from tests: the version query answers
// what the test sets (any status, any body, or never), and the downloads serve files with or
// without a length, slowly, cut off mid-body, or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkon::update_service {

// The answer to GET /api/version.
struct VersionAnswer {
  int status = 404;
  std::string body{};
  bool hang = false;  // answers only once another answer is set (or never, if none is)
};

// The answer to GET /downloads/{file}.
struct ServedFile {
  std::filesystem::path content{};           // the bytes served, read from this file as they go out
  int status = 200;                          // another status answers with an empty body
  bool content_length = true;                // false: chunked, without a length
  std::optional<std::uint64_t> cut_after{};  // the connection is closed after this many bytes
  std::chrono::milliseconds chunk_delay{0};  // a pause before each chunk
  std::size_t chunk_size = 64 * 1024;
};

class UpdateService {
 public:
  // Binds 127.0.0.1 on a free port and serves on background threads.
  static std::expected<std::unique_ptr<UpdateService>, std::string> start();
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"

  void set_version_answer(VersionAnswer answer);
  // Serves `file` (the decoded last path segment) as scripted; other names answer 404.
  void serve_file(const std::string& file, ServedFile served);

  // The raw query strings of the version requests received so far, in order.
  std::vector<std::string> version_queries() const;
  // The raw paths of the download requests received so far, as sent (still encoded).
  std::vector<std::string> download_targets() const;

  struct Impl;

 private:
  explicit UpdateService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkon::update_service
