// Value converters and the normalised value table (Nvt) that places values into buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"

namespace zelkon::engine {

// Maps a value to its position, as a rule in [0, 1], in a table of buckets. Converters are
// immutable and may be shared between threads.
class Converter {
 public:
  virtual ~Converter() = default;

  virtual double normalize(std::span<const std::uint8_t> value) const = 0;
  virtual bool is_order_preserving() const = 0;
  virtual std::string name() const = 0;
  // The type tag byte followed by the kind's parameters (little-endian).
  virtual std::vector<std::uint8_t> serialize() const = 0;
  virtual std::uint8_t type_tag() const = 0;
  virtual std::string strategy() const { return name(); }
  virtual std::vector<std::vector<std::uint8_t>> index_keys(
      std::span<const std::uint8_t> value) const;
  virtual std::size_t default_bucket_count() const { return 1024; }

  // Reads a serialised converter; malformed bytes fail with CorruptEntry at offset 0.
  static Result<std::unique_ptr<Converter>> decode(std::span<const std::uint8_t> bytes);
};

// A converter equal to `converter`, made by decoding its serialised form.
std::unique_ptr<Converter> clone_converter(const Converter& converter);

// Milliseconds since the Unix epoch of a timestamp value: 8 bytes as a big-endian i64, else
// RFC 3339 or a few ISO forms read as UTC, else a decimal integer, else 0.
std::int64_t parse_timestamp_ms(std::span<const std::uint8_t> value);

// A converter and N buckets. The buckets' statistics are never read or changed in this
// system, so the table keeps only their number.
class Nvt {
 public:
  Nvt(std::unique_ptr<Converter> converter, std::uint64_t bucket_count);
  Nvt(const Nvt& other);
  Nvt& operator=(const Nvt& other);
  Nvt(Nvt&&) noexcept = default;
  Nvt& operator=(Nvt&&) noexcept = default;

  // A table of N buckets with the key-value index's converter ("hash").
  static Nvt new_hash(std::uint64_t bucket_count);

  // min(N - 1, floor(normalize(value) x N)), saturating; 0 for an empty table.
  std::uint64_t bucket_for(std::span<const std::uint8_t> value) const;

  std::uint64_t bucket_count() const { return bucket_count_; }
  const Converter& converter() const { return *converter_; }

 private:
  std::unique_ptr<Converter> converter_;
  std::uint64_t bucket_count_ = 0;
};

}  // namespace zelkon::engine
