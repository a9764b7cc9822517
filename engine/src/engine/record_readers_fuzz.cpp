// Fuzz target: the readers of deletion records, snapshot records and conflict records, and the
// phonetic and trigram encoders, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/deletion_record.h"
#include "engine/phonetic.h"
#include "engine/sync_api.h"
#include "engine/trigram.h"
#include "engine/version_manager.h"

using namespace zelkon::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes(data, size);

  // Whatever decodes must encode back to bytes that decode to the same record.
  if (auto d = DeletionRecord::decode(bytes, 0)) {
    auto again = DeletionRecord::decode(d->encode(), 0);
    if (!again || again->path != d->path || again->deleted_at != d->deleted_at) std::abort();
  }
  if (auto s = SnapshotInfo::decode(bytes, 32, 0)) {
    auto encoded = s->encode(32);
    if (!encoded) std::abort();
    auto again = SnapshotInfo::decode(*encoded, 32, 0);
    if (!again || !(*again == *s)) std::abort();
  }

  auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_discarded()) (void)conflict_record_from_json(json);
  (void)conflict_record_path(std::string_view(reinterpret_cast<const char*>(data), size));

  for (std::uint8_t algorithm = 0; algorithm < 3; ++algorithm) {
    for (const Bytes& key : phonetic_keys(algorithm, bytes)) {
      if (key.empty() || key.size() > 4) std::abort();  // codes are 1 to 4 characters
    }
  }
  (void)trigram_keys(bytes);
  return 0;
}
