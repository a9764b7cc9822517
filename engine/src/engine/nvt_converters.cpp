// Normalisation and serialised forms of each converter kind.
#include "engine/nvt_converters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/binary_utils.h"
#include "engine/digest.h"
#include "engine/phonetic.h"
#include "engine/trigram.h"

namespace zelkon::engine {

namespace {

constexpr double kTwoPowMinus64 = 5.421010862427522e-20;  // 2^-64, exactly representable

// The caller must have checked that sizeof(U) bytes are there. Each step moves the earlier bytes
// up by one place, so {0x00, 0x80} read as 16 bits is 128. The cast is needed because narrow types
// are widened to int by the shift.
template <typename U>
U load_be(const std::uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
  return v;
}

// The lowest byte goes first, matching the load_*_le() calls in Converter::decode(): a 32-bit 1024
// is appended as 0, 4, 0, 0.
template <typename U>
void put_le(std::vector<std::uint8_t>& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f64(std::vector<std::uint8_t>& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  put_le(out, bits);
}

// (v - min) / (max - min) computed exactly in 128 bits, clamped to [0, 1].
double signed_position(std::int64_t v, std::int64_t min, std::int64_t max) {
  // Equal bounds would divide by zero, so every value sits in the middle.
  if (min == max) return 0.5;
  // The widening comes before the subtraction, since the distance between the lowest and highest
  // 64-bit numbers does not fit in 64 signed bits. For bounds -100 and 100, value 0 gives 100 /
  // 200 = 0.5, and -200 gives -0.5, which is clamped to 0.
  const __int128 num = static_cast<__int128>(v) - min;
  const __int128 den = static_cast<__int128>(max) - min;
  return std::clamp(static_cast<double>(num) / static_cast<double>(den), 0.0, 1.0);
}

}  // namespace

// Only the first 8 bytes count, and shorter values all share position 0. The largest input rounds
// up to 2^64 as a double, so the result can be exactly 1.0 and Nvt::bucket_for() has to clamp it.
double HashConverter::normalize(std::span<const std::uint8_t> value) const {
  if (value.size() < 8) return 0.0;
  return static_cast<double>(load_be<std::uint64_t>(value.data())) * kTwoPowMinus64;
}

template <typename U, std::uint8_t Tag>
double UnsignedConverter<U, Tag>::normalize(std::span<const std::uint8_t> value) const {
  // The length test comes before the equal-bounds test, so an empty value gives 0.0 even when min
  // equals max. Bytes past the width are ignored.
  if (value.size() < sizeof(U)) return 0.0;
  if (min_ == max_) return 0.5;
  const U v = load_be<U>(value.data());
  // A value below min is pinned to 0; the unsigned subtraction would otherwise wrap to a large
  // distance.
  const U above = v < min_ ? U{0} : static_cast<U>(v - min_);
  // The range wraps around in the kind's own width when max is below min.
  const U range = static_cast<U>(max_ - min_);
  // There is no upper clamp: with bounds 10 and 20 the value 30 gives 20 / 10 = 2.0. The divisor
  // cannot be zero, because equal bounds have returned already.
  return static_cast<double>(above) / static_cast<double>(range);
}

template <typename U, std::uint8_t Tag>
std::string UnsignedConverter<U, Tag>::name() const {
  return "u" + std::to_string(sizeof(U) * 8);
}

template <typename U, std::uint8_t Tag>
std::vector<std::uint8_t> UnsignedConverter<U, Tag>::serialize() const {
  // Braces make this a vector holding the tag as its one element; with parentheses the tag would
  // be taken as a length.
  std::vector<std::uint8_t> out{Tag};
  put_le(out, min_);
  put_le(out, max_);
  return out;
}

// The member bodies live in this source file, so each width used elsewhere must be instantiated
// here or it will not link. Width and tag must agree with the aliases in the header.
template class UnsignedConverter<std::uint8_t, 2>;
template class UnsignedConverter<std::uint16_t, 3>;
template class UnsignedConverter<std::uint32_t, 4>;
template class UnsignedConverter<std::uint64_t, 5>;

// The 8 bytes are taken as a plain two's complement number, most significant byte first. Unlike
// the unsigned kinds, the result is clamped at both ends.
double I64Converter::normalize(std::span<const std::uint8_t> value) const {
  if (value.size() < 8) return 0.0;
  return signed_position(static_cast<std::int64_t>(load_be<std::uint64_t>(value.data())), min_,
                         max_);
}

std::vector<std::uint8_t> I64Converter::serialize() const {
  std::vector<std::uint8_t> out{kTag};
  put_le(out, static_cast<std::uint64_t>(min_));
  put_le(out, static_cast<std::uint64_t>(max_));
  return out;
}

double F64Converter::normalize(std::span<const std::uint8_t> value) const {
  if (value.size() < 8) return 0.0;
  const std::uint64_t bits = load_be<std::uint64_t>(value.data());
  double v;
  std::memcpy(&v, &bits, sizeof v);
  // NaN must be handled before the clamp, which would hand it back unchanged. It is also tested
  // before the equal bounds, so NaN gives 0.0 there too.
  if (std::isnan(v)) return 0.0;
  if (min_ == max_) return 0.5;
  return std::clamp((v - min_) / (max_ - min_), 0.0, 1.0);
}

std::vector<std::uint8_t> F64Converter::serialize() const {
  std::vector<std::uint8_t> out{kTag};
  put_f64(out, min_);
  put_f64(out, max_);
  return out;
}

// Mixes 70% first byte with 30% length, and bytes after the first affect the result only through
// the length. For "a" with a maximum of 1024 this is 0.7 * 97 / 255 + 0.3 / 1024, about 0.2666.
// Length stops counting at max_len, which the constructor keeps above zero.
double StringConverter::normalize(std::span<const std::uint8_t> value) const {
  if (value.empty()) return 0.0;
  const double first = static_cast<double>(value[0]) / 255.0;
  const double length =
      std::min(static_cast<double>(value.size()) / static_cast<double>(max_len_), 1.0);
  return std::min(0.7 * first + 0.3 * length, 1.0);
}

std::vector<std::uint8_t> StringConverter::serialize() const {
  std::vector<std::uint8_t> out{kTag};
  put_le(out, static_cast<std::uint32_t>(max_len_));
  return out;
}

// Has no length check of its own; parse_timestamp_ms() turns the bytes into a number whatever they
// are, and that number is placed between the bounds.
double TimestampConverter::normalize(std::span<const std::uint8_t> value) const {
  return signed_position(parse_timestamp_ms(value), min_, max_);
}

std::vector<std::uint8_t> TimestampConverter::serialize() const {
  std::vector<std::uint8_t> out{kTag};
  put_le(out, static_cast<std::uint64_t>(min_));
  put_le(out, static_cast<std::uint64_t>(max_));
  return out;
}

// Hashes the whole value, so even short ones spread out, whereas HashConverter reads the value's
// own bytes. The digest is read little-endian here; switching the order would move values to other
// positions.
double digest_position(std::span<const std::uint8_t> value) {
  const Digest d = blake3(value);
  return static_cast<double>(load_u64_le(d.data())) * kTwoPowMinus64;
}

// Replaces the single-key default, so one text can be entered under several keys.
std::vector<std::vector<std::uint8_t>> TrigramConverter::index_keys(
    std::span<const std::uint8_t> value) const {
  return trigram_keys(value);
}

std::vector<std::vector<std::uint8_t>> PhoneticConverter::index_keys(
    std::span<const std::uint8_t> value) const {
  return phonetic_keys(algorithm_, value);
}

std::string PhoneticConverter::strategy() const {
  switch (algorithm_) {
    case 0:
      return "soundex";
    case 1:
      return "dmetaphone";
    // Stands for algorithm 2, the highest that Converter::decode() accepts.
    default:
      return "dmetaphone_alt";
  }
}

}  // namespace zelkon::engine
