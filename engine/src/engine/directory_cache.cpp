// A byte-bounded least-recently-used map from directory content hash to index value.
#include "engine/directory_cache.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/btree.h"
#include "engine/path_utils.h"

namespace zelkon::engine {

namespace {

// Bookkeeping per entry beyond its key and value bytes.
constexpr std::size_t kEntryOverhead = 96;

// Keeps directory index values under their content hash within a byte budget. order_ holds the
// nodes by recency and index_ maps a key to its place in that list, so the two change together and
// bytes_ stays the sum of the costs in order_. The public methods take lock_, and the free
// functions below forward to the one instance.
class Cache {
 public:
  std::optional<Bytes> get(ByteSpan key) {
    std::lock_guard guard(lock_);
    auto it = index_.find(as_key(key));
    if (it == index_.end()) {
      ++misses_;
      return std::nullopt;
    }
    ++hits_;
    // Splicing relinks the node without moving it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void put(ByteSpan key, ByteSpan value) {
    const std::size_t cost = key.size() + value.size() + kEntryOverhead;
    std::lock_guard guard(lock_);
    std::string k = as_key(key);
    // The old entry goes before the size test, so a replacement too big for the budget still
    // removes it.
    if (auto it = index_.find(k); it != index_.end()) {
      bytes_ -= it->second->cost;
      order_.erase(it->second);
      index_.erase(it);
    }
    // Letting an oversized value in would evict everything else and then the value itself.
    if (cost > budget_) return;
    order_.push_front(Node{k, Bytes(value.begin(), value.end()), cost});
    index_.emplace(std::move(k), order_.begin());
    bytes_ += cost;
    // The new node is at the front and fits the budget alone, so older ones go first and it stays.
    evict();
  }

  DirectoryCacheStats stats() {
    std::lock_guard guard(lock_);
    return {hits_, misses_, bytes_, index_.size()};
  }

  void set_budget(std::size_t bytes) {
    std::lock_guard guard(lock_);
    budget_ = bytes;
    evict();
  }

  void clear() {
    std::lock_guard guard(lock_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
    hits_ = misses_ = 0;
  }

 private:
  struct Node {
    std::string key;
    Bytes value;
    std::size_t cost;
  };

  static std::string as_key(ByteSpan key) { return std::string(key.begin(), key.end()); }

  // The caller holds lock_.
  void evict() {
    while (bytes_ > budget_ && !order_.empty()) {
      bytes_ -= order_.back().cost;
      // The key lives in the node, so the index entry is erased before pop_back destroys it.
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  // Guards everything below. The cache calls nothing outside itself while holding it, so it
  // can be taken under any other lock without an ordering risk.
  std::mutex lock_;
  std::list<Node> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Node>::iterator> index_;
  std::size_t bytes_ = 0;
  std::size_t budget_ = kDirectoryCacheDefaultBytes;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

Cache& cache() {
  static Cache* instance = new Cache();  // never destroyed: used from other static destructors
  return *instance;
}

}  // namespace

std::optional<Bytes> directory_cache_get(ByteSpan key) { return cache().get(key); }

void directory_cache_put(ByteSpan key, ByteSpan value) { cache().put(key, value); }

void directory_cache_put_checked(ByteSpan key, ByteSpan value, std::uint16_t algorithm) {
  // A first byte of 0 or 1 marks a B-tree node, which has its own hash function; other values,
  // empty ones included, are hashed as flat indexes.
  Result<Bytes> expected = (!value.empty() && value[0] <= 1)
                               ? btree_node_bytes_hash(value, algorithm)
                               : dir_content_hash(algorithm, value);
  // The four-iterator form also compares lengths, so a key that is merely a prefix of the hash is
  // refused.
  if (!expected || !std::equal(expected->begin(), expected->end(), key.begin(), key.end())) return;
  cache().put(key, value);
}

DirectoryCacheStats directory_cache_stats() { return cache().stats(); }

void set_directory_cache_budget(std::size_t bytes) { cache().set_budget(bytes); }

void clear_directory_cache() { cache().clear(); }

}  // namespace zelkon::engine
