// File header: byte layout, copy choice between the two slots and the two-slot write.
#include "engine/file_header.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "engine/engine_test_util.h"
#include "engine/file_io.h"

namespace zelkon::engine {
namespace {

using testing::TempDir;

// Pins the on-disk header format byte by byte, the order in which decoding rejects damage, and how
// the two slots are chosen and rewritten. The sample built here gives most fields distinct nonzero
// values, so a field stored at the wrong offset shows up in the layout checks. The decode tests
// damage its encoded bytes in memory, while the fixture-based tests write headers to a real
// temporary file and read them back as a pair. Offsets are literal numbers, so a layout change
// must be made here as well.
FileHeader sample_header() {
  FileHeader h = *FileHeader::create_new(1);
  h.generation = 7;
  h.kv_block_offset = 512;
  h.kv_block_length = 65536;
  h.hot_tail_offset = 66048;
  h.entry_count = 42;
  h.kv_block_stage = 2;
  h.target_stage = 3;
  h.expansion_in_progress = true;
  h.database_kind = 1;
  for (std::size_t i = 0; i < 32; ++i) {
    h.head_hash[i] = static_cast<std::uint8_t>(i);
    h.base_version_hash[i] = static_cast<std::uint8_t>(0x40 + i);
    h.target_version_hash[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return h;
}

TEST(FileHeader, NewHeaderDefaults) {
  FileHeader h = *FileHeader::create_new(1);
  EXPECT_EQ(h.format_version, 3);
  // Zero marks a header not yet written; write_initial_header sets it to 1.
  EXPECT_EQ(h.generation, 0u);
  EXPECT_EQ(h.kv_block_version, 1);
  EXPECT_EQ(h.head_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(h.created_at, h.updated_at);
  // The bound is in milliseconds, so a clock value in seconds, near 1.7 billion, would fail.
  EXPECT_GT(h.created_at, 1600000000000ull);
  // 64-byte digests cannot be held three times in 256 bytes.
  EXPECT_FALSE(FileHeader::create_new(3));
  EXPECT_FALSE(FileHeader::create_new(0));
}

TEST(FileHeader, EncodeLayoutAndRoundTrip) {
  FileHeader h = sample_header();
  auto bytes = h.encode();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZELK");
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(load_u16_le(&bytes[5]), 1);
  EXPECT_EQ(load_u64_le(&bytes[7]), 7u);
  EXPECT_EQ(load_u64_le(&bytes[31]), 512u);
  EXPECT_EQ(load_u64_le(&bytes[39]), 65536u);
  EXPECT_EQ(bytes[47], 1);
  // The log end: the hot tail's place whenever the header names one.
  EXPECT_EQ(load_u64_le(&bytes[48]), 66048u);
  // The checkpoint offset, which the sample leaves at its default of zero.
  for (std::size_t i = 56; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[64], 1);
  EXPECT_EQ(bytes[65], 0);
  // The digest starts at 65, so its last byte, index 31, sits at 96 and the entry count follows at
  // 97.
  EXPECT_EQ(bytes[96], 31);
  EXPECT_EQ(load_u64_le(&bytes[97]), 42u);
  EXPECT_EQ(bytes[105], 1);
  EXPECT_EQ(load_u64_le(&bytes[122]), 66048u);
  EXPECT_EQ(bytes[130], 2);
  EXPECT_EQ(bytes[131], 3);
  EXPECT_EQ(bytes[132], 1);
  EXPECT_EQ(bytes[133], 0x40);
  EXPECT_EQ(bytes[165], 0x80);
  // Bytes 197 to 204 hold growth_room_end, unset in the sample; 205 to 251 are unused and must
  // stay zero.
  for (std::size_t i = 197; i < 252; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(load_u32_le(&bytes[252]), crc32_z(0, bytes.data(), 252));

  auto back = FileHeader::decode(bytes);
  ASSERT_TRUE(back) << back.error().display();
  // The sample sets just the hot tail, but encoding stores that value as the log end too, so the
  // expected header needs it before comparing.
  h.log_end = 66048;
  EXPECT_EQ(*back, h);
}

TEST(FileHeader, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(std::array<std::uint8_t, 256>&)> damage;
    std::string display;
  };
  // Algorithm checks come after the CRC, so those cases must repair the checksum to reach them.
  auto recrc = [](std::array<std::uint8_t, 256>& b) {
    store_u32_le(&b[252], crc32_z(0, b.data(), 252));
  };
  const Case cases[] = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "Invalid magic bytes"},
      {"version 4",
       [&](auto& b) {
         b[4] = 4;
         recrc(b);
       },
       "Invalid entry version: 4"},
      {"algorithm 0",
       [&](auto& b) {
         // The algorithm is a little-endian 16-bit value at bytes 5 and 6. The high byte is
         // already zero, so changing the low one sets the whole number.
         b[5] = 0;
         recrc(b);
       },
       "Invalid hash algorithm: 0x0000"},
      {"algorithm 6",
       [&](auto& b) {
         b[5] = 6;
         recrc(b);
       },
       "Invalid hash algorithm: 0x0006"},
      // Magic is checked before the CRC, the version before the CRC too.
      {"version before crc", [](auto& b) { b[4] = 9; }, "Invalid entry version: 9"},
  };
  for (const auto& c : cases) {
    auto bytes = sample_header().encode();
    c.damage(bytes);
    auto r = FileHeader::decode(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  auto bytes = sample_header().encode();
  std::uint32_t good = load_u32_le(&bytes[252]);
  // Byte 100 lies inside the entry count at 97 to 104, and the checksum is left stale on purpose
  // so the mismatch is what gets reported.
  bytes[100] ^= 1;
  auto r = FileHeader::decode(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("Corrupt entry at offset 0: file header CRC mismatch (stored {:08x}, "
                        "computed {:08x})",
                        good, static_cast<std::uint32_t>(crc32_z(0, bytes.data(), 252))));
}

class HeaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.file("db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  // Writes a header at a raw offset with its generation as given, bypassing the write functions,
  // so tests can build pairs those would not produce, such as equal generations.
  void put(std::uint64_t offset, const FileHeader& h) {
    auto b = h.encode();
    ASSERT_TRUE(pwrite_all(fd_, b.data(), b.size(), offset));
  }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(HeaderFile, CopyChoice) {
  FileHeader a = sample_header(), b = sample_header();
  // The differing entry count, 99 against 42, tells which copy was returned.
  b.entry_count = 99;
  put(0, a);
  put(256, b);
  auto pair = read_header_pair(fd_);  // equal generations: copy A
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->active_slot, 0u);
  EXPECT_EQ(pair->header.entry_count, 42u);

  b.generation = 8;
  put(256, b);
  pair = read_header_pair(fd_);
  EXPECT_EQ(pair->active_slot, 1u);

  // Generation 9 would beat B's 8, so B can win below through A's damage alone.
  a.generation = 9;
  put(0, a);
  // Offset 20 falls within created_at, at 15 to 22, so magic and version still pass and the CRC is
  // what fails.
  testing::flip_byte(dir_.file("db"), 20);  // A now fails its CRC: B wins quietly
  pair = read_header_pair(fd_);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->active_slot, 1u);
  EXPECT_EQ(pair->header.entry_count, 99u);

  // A was already rejected for its CRC; breaking its magic changes the reported error, because
  // magic is checked first and slot 0's error is the one returned.
  testing::patch_file(dir_.file("db"), 0, {'N', 'O', 'P', 'E'});
  testing::patch_file(dir_.file("db"), 256, {'N', 'O', 'P', 'E'});
  auto none = read_header_pair(fd_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), EngineErrorKind::InvalidMagic);
}

TEST_F(HeaderFile, ShortFileIsEof) {
  // 300 bytes hold the first slot and 44 bytes of the second, so the second read runs out before
  // anything is decoded.
  std::vector<std::uint8_t> bytes(300, 0);
  ASSERT_TRUE(pwrite_all(fd_, bytes.data(), bytes.size(), 0));
  auto r = read_header_pair(fd_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::UnexpectedEof);
}

TEST_F(HeaderFile, TwoSlotWrites) {
  FileHeader h = *FileHeader::create_new(1);
  ASSERT_TRUE(write_initial_header(fd_, h));
  EXPECT_EQ(h.generation, 1u);
  auto bytes = testing::read_file(dir_.file("db"));
  ASSERT_EQ(bytes.size(), 512u);
  // The second slot must exist, zeroed, for the pair to be readable at all.
  EXPECT_TRUE(std::all_of(bytes.begin() + 256, bytes.end(), [](auto c) { return c == 0; }));
  auto pair = read_header_pair(fd_);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->active_slot, 0u);

  ASSERT_TRUE(write_header(fd_, h, 0));  // goes to copy B
  EXPECT_EQ(h.generation, 2u);
  pair = read_header_pair(fd_);
  EXPECT_EQ(pair->active_slot, 1u);
  EXPECT_EQ(pair->header.generation, 2u);

  // The previous write landed in slot 1, so that slot is now passed as active and generation 3
  // replaces the oldest copy.
  ASSERT_TRUE(write_header(fd_, h, 1));  // active slot 1: written at offset 0
  pair = read_header_pair(fd_);
  EXPECT_EQ(pair->active_slot, 0u);
  EXPECT_EQ(pair->header.generation, 3u);
}

}  // namespace
}  // namespace zelkon::engine
