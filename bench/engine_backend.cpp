// The storage engine behind the benchmark's key-value interface: a batch is one commit (its
// entries, then the header with the new HEAD, synced), a read is a lookup by key hash.
#include <filesystem>
#include <stdexcept>

#include "engine/storage_engine.h"
#include "kv_backend.h"

namespace zelkon::bench {
namespace {

using engine::ByteSpan;

// The span borrows the string's bytes without copying, so the string must outlive every use of the
// span.
ByteSpan span_of(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class Engine final : public KvBackend {
 public:
  explicit Engine(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/bench.zelkon";
    // Each workload runs in its own process on the folder the bulk load filled, so a file already
    // there is opened and only the first run creates one.
    auto opened = std::filesystem::exists(path) ? engine::StorageEngine::open(path)
                                                : engine::StorageEngine::create(path);
    if (!opened) throw std::runtime_error(opened.error().display());
    db_ = std::move(*opened);
  }
  void put_batch(const std::vector<KeyValue>& pairs) override {
    engine::TypedEntryList batch;
    for (const auto& [k, v] : pairs) {
      batch.push(static_cast<std::uint8_t>(engine::EntryType::kFileRecord),
                 engine::Bytes(k.begin(), k.end()), engine::Bytes(v.begin(), v.end()));
    }
    // Needs at least one pair, as back() on an empty vector is undefined. The span points into
    // pairs, not into batch, so moving the batch leaves it valid.
    auto committed = db_->commit_batch(std::move(batch), span_of(pairs.back().first));
    if (!committed) throw std::runtime_error(committed.error().display());
  }
  bool get(std::string_view key, std::string& value) override {
    auto entry = db_->get_entry_value(span_of(key));
    // A failed lookup and an absent key both give false, with value left as it was.
    if (!entry || !*entry) return false;
    value.assign((*entry)->value.begin(), (*entry)->value.end());
    return true;
  }
  // Drops this object's reference; put_batch and get must not follow, since db_ is then null.
  void close() override { db_.reset(); }

 private:
  std::shared_ptr<engine::StorageEngine> db_;
};

}  // namespace

std::vector<BackendKind> engine_backends() {
  return {{"zelkon", [](const std::string& dir) -> std::unique_ptr<KvBackend> {
             return std::make_unique<Engine>(dir);
           }}};
}

}  // namespace zelkon::bench
