// Tests of checking an entry's digest in place, over one run of bytes, against the digest the
// writer stored (taken over the type byte, key and value given apart).
#include "engine/log_entry.h"

#include <gtest/gtest.h>

#include "engine/file_header.h"

namespace zelkon::engine {
namespace {

// The bytes of a whole entry as the log holds them, and its decoded header.
struct Written {
  Bytes bytes;
  EntryHeader header;
};

Written entry_of(std::uint8_t type, std::size_t key_size, std::size_t value_size) {
  Bytes key(key_size), value(value_size);
  for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < value_size; ++i) value[i] = static_cast<std::uint8_t>(i * 13 + 5);
  EntryHeader h;
  h.entry_type = type;
  h.hash_algorithm = kHashBlake3;
  h.key_length = static_cast<std::uint32_t>(key_size);
  h.value_length = static_cast<std::uint32_t>(value_size);
  h.total_length = h.header_size() + h.key_length + h.value_length;
  h.hash = *entry_hash(type, key, value, kHashBlake3);
  Written w{h.encode(), h};
  w.bytes.insert(w.bytes.end(), key.begin(), key.end());
  w.bytes.insert(w.bytes.end(), value.begin(), value.end());
  return w;
}

// Sizes around the block and chunk boundaries of the digest, where a run of type byte, key
// and value is cut differently from the three parts given apart.
TEST(VerifyEntryInPlace, AcceptsWhatTheWriterDigestedAtEverySize) {
  for (std::size_t key : {0u, 1u, 32u}) {
    for (std::size_t value :
         {0u, 1u, 30u, 31u, 32u, 100u, 990u, 991u, 992u, 1023u, 1024u, 1025u, 4096u, 5000u}) {
      Written w = entry_of(3, key, value);
      EXPECT_TRUE(verify_entry_in_place(w.bytes, w.header)) << key << "+" << value;
    }
  }
}

// Any byte the digest covers, changed, fails the check; so does a header whose lengths reach
// past the bytes.
TEST(VerifyEntryInPlace, RefusesChangedBytesAndLengthsPastTheEntry) {
  const Written original = entry_of(2, 32, 4096);
  const std::size_t header_size = original.header.header_size();
  struct Case {
    const char* name;
    std::size_t at;
  };
  const Case cases[] = {{"key", header_size},
                        {"value start", header_size + 32},
                        {"value in a later chunk", header_size + 32 + 3000},
                        {"last value byte", original.bytes.size() - 1}};
  for (const auto& c : cases) {
    Written w = original;
    w.bytes[c.at] ^= 0x01;
    EXPECT_FALSE(verify_entry_in_place(w.bytes, w.header)) << c.name;
  }
  Written other_type = original;
  other_type.header.entry_type = 1;
  EXPECT_FALSE(verify_entry_in_place(other_type.bytes, other_type.header));
  Written stored_digest = original;
  stored_digest.header.hash[5] ^= 0x01;
  EXPECT_FALSE(verify_entry_in_place(stored_digest.bytes, stored_digest.header));
  Written cut = original;
  cut.bytes.pop_back();
  EXPECT_FALSE(verify_entry_in_place(cut.bytes, cut.header));
}

}  // namespace
}  // namespace zelkon::engine
