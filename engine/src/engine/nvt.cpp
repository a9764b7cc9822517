// Converter codec, converter cloning and the bucket choice of a normalised value table.
#include "engine/nvt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/binary_utils.h"
#include "engine/nvt_converters.h"

namespace zelkon::engine {

namespace {

// Converter bytes are decoded without knowing where they came from, so the offset in the error is
// fixed at 0.
EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

// The parameters behind the tag byte, or the kind's "data too short" failure.
Result<std::span<const std::uint8_t>> params(std::span<const std::uint8_t> bytes, std::size_t need,
                                             const char* kind) {
  // The tag byte counts towards the length: a U8 converter needs 2 parameter bytes and so 3 in
  // total. Longer input is accepted and the surplus is left in the returned span, where the
  // callers do not read it.
  if (bytes.size() < 1 + need)
    return fail(corrupt(fmt::format("{}Converter data too short", kind)));
  return bytes.subspan(1);
}

// Goes through the integer loader so that the byte order is fixed on any host, then copies the
// bits, because reading a double through a cast integer pointer would break the aliasing rules.
double load_f64_le(const std::uint8_t* p) {
  std::uint64_t bits = load_u64_le(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

// The default for kinds that do not split a value: one key, equal to the value's bytes. An empty
// value gives one empty key, not an empty list.
std::vector<std::vector<std::uint8_t>> Converter::index_keys(
    std::span<const std::uint8_t> value) const {
  return {std::vector<std::uint8_t>(value.begin(), value.end())};
}

// The inverse of serialize(): byte 0 selects the kind and the parameters follow at fixed offsets.
// Parameters are little-endian, whereas the values later given to normalize() are big-endian for
// the numeric kinds, so the two loaders must not be swapped. Bytes after the parameters are
// ignored, so {2, 1, 2, 99} serialises back as {2, 1, 2}.
Result<std::unique_ptr<Converter>> Converter::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail(corrupt("Converter data is empty"));
  const std::uint8_t tag = bytes[0];
  switch (tag) {
    case HashConverter::kTag:
      return std::make_unique<HashConverter>();
    case U8Converter::type_tag_value: {
      auto p = params(bytes, 2, "U8");
      if (!p) return fail(p.error());
      // The lower bound is stored first. No order is enforced between the bounds, here or in the
      // other ranged kinds.
      return std::make_unique<U8Converter>((*p)[0], (*p)[1]);
    }
    case U16Converter::type_tag_value: {
      auto p = params(bytes, 4, "U16");
      if (!p) return fail(p.error());
      return std::make_unique<U16Converter>(load_u16_le(p->data()), load_u16_le(p->data() + 2));
    }
    case U32Converter::type_tag_value: {
      auto p = params(bytes, 8, "U32");
      if (!p) return fail(p.error());
      return std::make_unique<U32Converter>(load_u32_le(p->data()), load_u32_le(p->data() + 4));
    }
    case U64Converter::type_tag_value: {
      auto p = params(bytes, 16, "U64");
      if (!p) return fail(p.error());
      return std::make_unique<U64Converter>(load_u64_le(p->data()), load_u64_le(p->data() + 8));
    }
    case I64Converter::kTag: {
      auto p = params(bytes, 16, "I64");
      if (!p) return fail(p.error());
      // The bounds are stored as the bits of the signed number, so the cast restores negative
      // values unchanged.
      return std::make_unique<I64Converter>(static_cast<std::int64_t>(load_u64_le(p->data())),
                                            static_cast<std::int64_t>(load_u64_le(p->data() + 8)));
    }
    case F64Converter::kTag: {
      auto p = params(bytes, 16, "F64");
      if (!p) return fail(p.error());
      return std::make_unique<F64Converter>(load_f64_le(p->data()), load_f64_le(p->data() + 8));
    }
    case StringConverter::kTag: {
      auto p = params(bytes, 4, "String");
      if (!p) return fail(p.error());
      // A stored 0 is valid input: the constructor turns it into its default length of 1024.
      return std::make_unique<StringConverter>(load_u32_le(p->data()));
    }
    case TimestampConverter::kTag: {
      auto p = params(bytes, 16, "Timestamp");
      if (!p) return fail(p.error());
      return std::make_unique<TimestampConverter>(
          static_cast<std::int64_t>(load_u64_le(p->data())),
          static_cast<std::int64_t>(load_u64_le(p->data() + 8)));
    }
    case TrigramConverter::kTag:
      return std::make_unique<TrigramConverter>();
    case PhoneticConverter::kTag: {
      if (bytes.size() < 2) return fail(corrupt("Phonetic converter missing algorithm byte"));
      // Algorithms 0, 1 and 2 exist. The check matters because strategy() would report any higher
      // number as "dmetaphone_alt".
      if (bytes[1] >= 3)
        return fail(corrupt(fmt::format("Unknown phonetic algorithm: {}", bytes[1])));
      return std::make_unique<PhoneticConverter>(bytes[1]);
    }
    default:
      return fail(corrupt(fmt::format("Unknown converter type tag: 0x{:02X}", tag)));
  }
}

// Copies through the serialised form, so the concrete kind need not be known here. A new kind
// therefore needs a matching case in decode(), and each parameter that affects results must be in
// its serialize(); otherwise a copy either aborts the process or behaves differently.
std::unique_ptr<Converter> clone_converter(const Converter& converter) {
  auto copy = Converter::decode(converter.serialize());
  if (!copy) {
    // Every converter this engine makes serialises to bytes its own decoder accepts.
    std::fputs("converter roundtrip clone should never fail\n", stderr);
    std::abort();
  }
  return std::move(*copy);
}

Nvt::Nvt(std::unique_ptr<Converter> converter, std::uint64_t bucket_count)
    : converter_(std::move(converter)), bucket_count_(bucket_count) {}

// The table owns its converter through a unique_ptr, so a copy needs a clone of its own. The
// source must hold a converter, since the pointer is dereferenced unchecked.
Nvt::Nvt(const Nvt& other)
    : converter_(clone_converter(*other.converter_)), bucket_count_(other.bucket_count_) {}

Nvt& Nvt::operator=(const Nvt& other) {
  // Copying onto itself would only cost a needless encode and decode. For two tables the clone is
  // finished before the old converter is released.
  if (this != &other) {
    converter_ = clone_converter(*other.converter_);
    bucket_count_ = other.bucket_count_;
  }
  return *this;
}

Nvt Nvt::new_hash(std::uint64_t bucket_count) {
  return Nvt(std::make_unique<HashConverter>(), bucket_count);
}

// Scales the position by the bucket count and rounds down, then forces the slot into the table.
// With 45 buckets position 0.5 gives 22.5 and slot 22, while 1.0 gives 45 and is pulled back to
// 44. Converters may return positions above 1, so the clamp is part of normal use.
std::uint64_t Nvt::bucket_for(std::span<const std::uint8_t> value) const {
  const double position = converter_->normalize(value);
  const double x = std::floor(position * static_cast<double>(bucket_count_));
  std::uint64_t slot;
  // Written as a negated comparison because any comparison with NaN is false; `x < 0.0` would let
  // NaN through to the cast.
  if (!(x >= 0.0)) {
    slot = 0;  // negative or NaN
  } else if (x >= 18446744073709551616.0) {
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values are
    // caught before the cast below.
    slot = std::numeric_limits<std::uint64_t>::max();
  } else {
    slot = static_cast<std::uint64_t>(x);
  }
  // A table with no buckets answers 0. Without this case the unsigned subtraction would wrap and
  // every slot would pass the clamp.
  const std::uint64_t last = bucket_count_ == 0 ? 0 : bucket_count_ - 1;
  return std::min(slot, last);
}

}  // namespace zelkon::engine
