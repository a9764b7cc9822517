// The update check against the update service.
#include "update/update_check.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "model/json.h"
#include "remote/http_status.h"
#include "update/signed_manifest.h"
#include "update/update_endpoint.h"
#include "update/version_compare.h"
#include "version.h"

namespace zelkon::update {

// check_for_update starts from this record as well, so a check that ends early carries nothing
// over from a previous one.
model::UpdateStatus initial_update_status() {
  model::UpdateStatus status;
  status.current_version = std::string(client_version());
  status.platform = platform_key();
  return status;
}

model::UpdateStatus check_for_update(const CheckOptions& options) {
  model::UpdateStatus result = initial_update_status();
  const std::string url =
      fmt::format("{}?os={}&arch={}", version_check_url(), kUpdateOs, kUpdateArch);

  auto client = remote::HttpClient::create({.timeout = options.timeout});
  if (!client) {
    result.error = fmt::format("network: {}", client.error());
    return result;
  }
  std::string body;
  bool body_too_long = false;
  remote::HttpRequest request;
  request.url = url;
  request.cancel = options.cancel;
  // Returning false stops the transfer, which perform then reports as a body error. The flag tells
  // that stop apart from a connection that broke while the body was being read.
  request.body_sink = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit; exactly 16777216 bytes are
    // still accepted.
    if (body.size() + chunk.size() > kVersionAnswerLimit) {
      body_too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = (*client)->perform(request);
  if (!response) {
    const remote::HttpError& error = response.error();
    if (error.kind == remote::HttpError::Kind::kBody) {
      // The head arrived (a 2xx answer) but its body did not.
      result.error =
          body_too_long
              ? fmt::format("parse: answer body longer than {} bytes", kVersionAnswerLimit)
              : fmt::format("parse: error reading response body: {}", error.message);
    } else {
      result.error =
          fmt::format("network: error sending request for url ({}): {}", url, error.message);
    }
    return result;
  }
  const std::uint16_t status = response->status;
  // Both count as a completed check that found nothing, hence the time stamp and no error.
  if (status == 404 || status == 503) {
    logging::debug(kUpdateLogTarget, "update check: server returned {} (no update available)",
                   remote::status_text(status));
    result.last_checked = model::DateTime::now();
    return result;
  }
  // Other success codes, such as 204, are errors too, because only a 200 is expected to carry the
  // answer.
  if (status != 200) {
    result.error = fmt::format("server returned {}", remote::status_text(status));
    return result;
  }
  auto answer = model::from_json_bytes<model::VersionResponse>(body);
  if (!answer) {
    result.error = "parse: error decoding response body";
    return result;
  }

  // This has to run before the members are moved out of the answer below. The announced version is
  // passed along, so the proof concerns it as well as the manifest.
  auto proof = verify_signed_manifest(answer->signed_manifest, answer->key_id, answer->signature,
                                      answer->version);
  // Without a proof the versions are not compared and available stays false, though the members
  // are still copied for display beside the error.
  if (proof) {
    result.available = is_newer_version(answer->version, result.current_version);
  } else {
    result.error = fmt::format("signature: {}", proof.error());
  }
  result.latest_version = answer->version;
  result.release_notes_url = std::move(answer->release_notes_url);
  result.download_url = std::move(answer->download_url);
  result.sha256 = std::move(answer->sha256);
  result.size = answer->size;
  result.signed_manifest = std::move(answer->signed_manifest);
  result.key_id = std::move(answer->key_id);
  result.signature = std::move(answer->signature);
  // An answer without a platform leaves the built-in key from the initial record in place.
  if (answer->platform) result.platform = std::move(*answer->platform);
  result.last_checked = model::DateTime::now();
  return result;
}

}  // namespace zelkon::update
