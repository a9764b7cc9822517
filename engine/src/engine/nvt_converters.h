// The converter kinds: numbers, strings, timestamps, hashes, trigrams and phonetic codes.
#pragma once

#include <cstdint>

#include "engine/nvt.h"

namespace zelkon::engine {

// Key hashes: the first 8 bytes as a big-endian u64 scaled into [0, 1].
class HashConverter final : public Converter {
 public:
  // This number is the first byte of the serialised form and the case label in
  // Converter::decode(). Changing it makes stored converters unreadable or decodes them as another
  // kind, and it must differ from the other tags.
  static constexpr std::uint8_t kTag = 1;
  double normalize(std::span<const std::uint8_t> value) const override;
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "hash"; }
  std::vector<std::uint8_t> serialize() const override { return {kTag}; }
  std::uint8_t type_tag() const override { return kTag; }
};

// Unsigned integers of one width (1, 2, 4 or 8 bytes), big-endian in values.
template <typename U, std::uint8_t Tag>
class UnsignedConverter final : public Converter {
 public:
  // The bounds are kept as given, with no check that min is below max.
  UnsignedConverter(U min, U max) : min_(min), max_(max) {}
  double normalize(std::span<const std::uint8_t> value) const override;
  // Holds while min is not above max: values below min share position 0, and from there positions
  // grow with the value, past 1 once it exceeds max.
  bool is_order_preserving() const override { return true; }
  std::string name() const override;
  std::vector<std::uint8_t> serialize() const override;
  // A compile-time constant beside the virtual type_tag(), because decode() needs the tag as a
  // case label before an object exists.
  static constexpr std::uint8_t type_tag_value = Tag;
  std::uint8_t type_tag() const override { return Tag; }
  U min() const { return min_; }
  U max() const { return max_; }

 private:
  U min_;
  U max_;
};

using U8Converter = UnsignedConverter<std::uint8_t, 2>;
using U16Converter = UnsignedConverter<std::uint16_t, 3>;
using U32Converter = UnsignedConverter<std::uint32_t, 4>;
using U64Converter = UnsignedConverter<std::uint64_t, 5>;

// Signed 64-bit numbers placed between two bounds and clamped to [0, 1]. All values at or beyond a
// bound therefore share one position, so equal positions do not mean equal values.
class I64Converter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 6;
  I64Converter(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
  double normalize(std::span<const std::uint8_t> value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "i64"; }
  std::vector<std::uint8_t> serialize() const override;
  std::uint8_t type_tag() const override { return kTag; }

 private:
  // Both bounds are written to the serialised form in this order, each as 8 bytes.
  std::int64_t min_;
  std::int64_t max_;
};

// Doubles placed between two bounds, read from values as the 8 big-endian bytes of their bits. NaN
// and values shorter than 8 bytes land on 0.0, the same place as values at or below min, so
// position 0 alone does not identify what was stored.
class F64Converter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 7;
  F64Converter(double min, double max) : min_(min), max_(max) {}
  double normalize(std::span<const std::uint8_t> value) const override;
  // The order concerns numbers only; NaN has no place in it and is put at 0.0.
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "f64"; }
  std::vector<std::uint8_t> serialize() const override;
  std::uint8_t type_tag() const override { return kTag; }

 private:
  double min_;
  double max_;
};

// Strings by first byte (weight 0.7) and length relative to max_len (weight 0.3).
class StringConverter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 8;
  // Zero means the default of 1024. The replacement also keeps normalize() from dividing by zero.
  explicit StringConverter(std::uint64_t max_len) : max_len_(max_len == 0 ? 1024 : max_len) {}
  double normalize(std::span<const std::uint8_t> value) const override;
  // Length can outweigh the first byte: with max_len 1024, a 1024-byte string starting with "a"
  // sits near 0.566, while "b" alone sits near 0.269.
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "string"; }
  std::vector<std::uint8_t> serialize() const override;
  std::uint8_t type_tag() const override { return kTag; }
  std::uint64_t max_len() const { return max_len_; }

 private:
  std::uint64_t max_len_;
};

// Points in time in milliseconds since 1970, placed between two bounds in the same unit. Values
// may be text or 8 raw bytes, as parse_timestamp_ms() reads them; the position uses the same
// clamped arithmetic as I64Converter.
class TimestampConverter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 9;
  TimestampConverter(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
  double normalize(std::span<const std::uint8_t> value) const override;
  bool is_order_preserving() const override { return true; }
  std::string name() const override { return "timestamp"; }
  // Same layout as the 64-bit integer kind, tag and two 8-byte bounds, so only the tag tells the
  // two apart when decoding.
  std::vector<std::uint8_t> serialize() const override;
  std::uint8_t type_tag() const override { return kTag; }

 private:
  std::int64_t min_;
  std::int64_t max_;
};

// Position of a value by its BLAKE3 digest (first 8 bytes little-endian).
double digest_position(std::span<const std::uint8_t> value);

// Spreads values by digest and splits a text into trigram keys through index_keys(). The kind has
// no parameters, so its serialised form is the tag alone.
class TrigramConverter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 11;
  double normalize(std::span<const std::uint8_t> value) const override {
    return digest_position(value);
  }
  // Positions come from a digest, so neighbouring values land far apart and a range of positions
  // says nothing about a range of values.
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "trigram"; }
  std::vector<std::uint8_t> serialize() const override { return {kTag}; }
  std::uint8_t type_tag() const override { return kTag; }
  std::vector<std::vector<std::uint8_t>> index_keys(
      std::span<const std::uint8_t> value) const override;
  // Overrides the inherited bucket count with a larger one.
  std::size_t default_bucket_count() const override { return 4096; }
};

// Like the trigram kind, but its keys are phonetic codes, and the algorithm number decides which
// code is used. That number is part of the serialised form, because the keys of different
// algorithms are not interchangeable.
class PhoneticConverter final : public Converter {
 public:
  static constexpr std::uint8_t kTag = 12;
  // Stores the number unchecked. Callers must pass 0, 1 or 2, since cloning goes through decode(),
  // which rejects anything higher.
  explicit PhoneticConverter(std::uint8_t algorithm) : algorithm_(algorithm) {}
  double normalize(std::span<const std::uint8_t> value) const override {
    return digest_position(value);
  }
  bool is_order_preserving() const override { return false; }
  std::string name() const override { return "phonetic"; }
  std::string strategy() const override;
  std::vector<std::uint8_t> serialize() const override { return {kTag, algorithm_}; }
  std::uint8_t type_tag() const override { return kTag; }
  std::vector<std::vector<std::uint8_t>> index_keys(
      std::span<const std::uint8_t> value) const override;
  // Algorithm 0, Soundex, gets half as many buckets as the two Double Metaphone variants.
  std::size_t default_bucket_count() const override { return algorithm_ == 0 ? 8192 : 16384; }
  std::uint8_t algorithm() const { return algorithm_; }

 private:
  // Picks the encoder in index_keys(), the name in strategy() and the default bucket count;
  // normalize() does not depend on it.
  std::uint8_t algorithm_;
};

}  // namespace zelkon::engine
