// A minimal key-value interface over which the storage engine and its peers are compared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkon::bench {

using KeyValue = std::pair<std::string, std::string>;

// Every backend is durable on commit: a write that returned survives a power loss.
class KvBackend {
 public:
  virtual ~KvBackend() = default;
  // Writes the pairs as one atomic, synced commit.
  virtual void put_batch(const std::vector<KeyValue>& pairs) = 0;
  // Returns false when the key is absent; copies the value out.
  virtual bool get(std::string_view key, std::string& value) = 0;
  // A clean shutdown; dropping the object without it simulates a kill where the backend
  // allows (the process is ended with _exit right after).
  virtual void close() = 0;
};

struct BackendKind {
  std::string name;
  // Opens (creating when absent) the database in the given directory.
  std::unique_ptr<KvBackend> (*open)(const std::string& dir);
};

std::vector<BackendKind> peer_backends();

}  // namespace zelkon::bench
