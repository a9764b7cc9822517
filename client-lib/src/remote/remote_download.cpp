// Streamed file downloads and the decoding of answer bodies into text.
#include "remote/remote_download.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "model/utf8.h"
#include "remote/http_status.h"
#include "remote/remote_errors.h"

namespace zelkon::remote {
namespace {

// The charset parameter of a Content-Type value, lower-case and unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  // Each turn looks at the text between one semicolon and the next. A value without a semicolon
  // skips the loop and gives the empty string, which response_text then treats as UTF-8.
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::size_t end = content_type.find(';', start + 1);
    std::string_view param = trim_http_space(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    if (auto eq = param.find('='); eq != std::string_view::npos &&
                                   ascii_lower(trim_http_space(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_http_space(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both front and back, where size() - 2
      // would wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return ascii_lower(value);
    }
    start = end;
  }
  return {};
}

constexpr char32_t kReplacement = 0xFFFD;

// Reads 16-bit units and joins a surrogate pair into one code point. Big-endian D8 3D DE 00 gives
// 0xD83D and 0xDE00, so 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  // Reads bytes i and i + 1 unchecked, so callers must test i + 1 < bytes.size() first. The
  // unsigned casts keep bytes from 0x80 up from being sign-extended into the other half of the
  // unit.
  auto unit = [&](std::size_t i) -> char16_t {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          model::append_utf8(out,
                             0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          continue;
        }
      }
      // The unit after an unpaired high surrogate was not consumed, so the next turn decodes it in
      // its own right: 0xD83D followed by 'h' gives U+FFFD and then 'h'.
      model::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      model::append_utf8(out, kReplacement);
    } else {
      model::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) model::append_utf8(out, kReplacement);  // a lone trailing byte
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A Latin-1 byte is its own code point, so 0xE9 becomes U+00E9; without the cast a signed char
  // would turn it negative.
  for (char c : bytes) model::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  // With no limit on the characters, first_chars only replaces what is invalid.
  return first_chars(bytes, std::numeric_limits<std::size_t>::max());
}

}  // namespace

std::string response_text(const HttpResponse& response) {
  std::string_view body = response.body;
  // The mark is cut off, or it would stay in the text as U+FEFF.
  if (body.starts_with("\xEF\xBB\xBF")) return lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  std::string charset = charset_of(response.header("content-type").value_or(""));
  if (charset == "utf-16be") return decode_utf16(body, true);
  // A bare "utf-16" without a byte-order mark is read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(body, false);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "iso_8859-1")
    return decode_latin1(body);
  return lossy_utf8(body);
}

std::expected<DownloadedFile, DownloadFailure> download_file(
    const RemoteClient& client, std::string_view path,
    const std::function<bool(std::string_view)>& sink, const DownloadOptions& options) {
  std::string encoded = encode_remote_path(path);
  // The encoding keeps '/', so the encoded text can be tested. Without the inserted slash "docs"
  // would give "/filesdocs".
  if (!encoded.starts_with('/')) encoded.insert(encoded.begin(), '/');

  DownloadedFile file;
  bool sink_refused = false;
  std::string block;
  block.reserve(kDownloadBlockSize);
  // Hands the gathered block to the sink and empties it. An empty block is skipped, so an empty
  // body never calls the sink, and after a refusal the sink is not called again.
  auto pass_on = [&] {
    if (!block.empty() && !sink_refused) sink_refused = !sink(block);
    block.clear();
    return !sink_refused;
  };
  HttpRequest request;
  request.method = HttpMethod::kGet;
  request.url = client.base_url() + "/files" + encoded;
  request.timeout = std::chrono::milliseconds(0);  // none: the stall limit watches instead
  request.connect_timeout = options.connect_timeout;
  request.stall_limit = options.stall_limit;
  request.low_speed = options.low_speed;
  request.cancel = options.cancel;
  // Cuts chunks at block boundaries: with 200 KiB gathered, a 100 KiB chunk gives 56 KiB to fill
  // the block and 44 KiB to start the next. A full block is emptied at once, so `take` is never
  // zero and the loop moves on.
  request.body_sink = [&](std::string_view chunk) {
    file.bytes_received += chunk.size();
    while (!chunk.empty()) {
      const std::size_t take = std::min(chunk.size(), kDownloadBlockSize - block.size());
      block.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (block.size() == kDownloadBlockSize && !pass_on()) return false;
    }
    return true;
  };

  auto answer = client.send(request);
  pass_on();  // the last block, or what came before a failure
  // The transfer can succeed and the sink still refuse the last block, so this is tested only
  // after the final pass_on.
  if (answer && sink_refused) {
    DownloadFailure failure;
    failure.kind = DownloadFailure::Kind::kSink;
    failure.message = fmt::format("GET {}: the body could not be stored", request.url);
    return std::unexpected(std::move(failure));
  }
  if (!answer) {
    DownloadFailure failure;
    const HttpError& error = answer.error();
    // The order ranks the causes. A refusal comes with bytes already counted, so it must be tested
    // before the stream case, which would otherwise claim it.
    if (error.kind == HttpError::Kind::kCancelled) {
      failure.kind = DownloadFailure::Kind::kCancelled;
    } else if (sink_refused) {
      failure.kind = DownloadFailure::Kind::kSink;
    } else if (file.bytes_received > 0 || error.kind == HttpError::Kind::kBody) {
      failure.kind = DownloadFailure::Kind::kStream;
    } else {
      // Nothing arrived, so kind keeps its default kRequest and status its 0.
      failure.error =
          ApiError::server(fmt::format("failed to download {}: {}", path, error.message));
    }
    failure.message = error.message;
    return std::unexpected(std::move(failure));
  }
  if (answer->status < 200 || answer->status > 299) {
    DownloadFailure failure;
    // Here too kind stays kRequest; the text goes into `error`, and `message` stays empty.
    failure.status = answer->status;
    failure.error = ApiError::server(
        fmt::format("remote returned HTTP {} for {}", status_text(answer->status), path));
    return std::unexpected(std::move(failure));
  }
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    if (auto value = answer->header(name)) return std::string(*value);
    return std::nullopt;
  };
  file.path = header("x-zelkon-path");
  file.size = header("x-zelkon-size");
  file.content_type = header("content-type");
  file.created_at = header("x-zelkon-created-at");
  file.updated_at = header("x-zelkon-updated-at");
  return file;
}

}  // namespace zelkon::remote
