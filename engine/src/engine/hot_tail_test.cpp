// Tests of the hot tail codec and its file read and write.
#include "engine/hot_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "engine/binary_utils.h"
#include "engine/file_io.h"

namespace zelkon::engine {
namespace {

constexpr std::size_t kH = 32;

KvEntry entry(std::uint8_t seed) {
  KvEntry e;
  e.hash.assign(kH, seed);
  e.offset = 70000 + seed;
  e.length = 90 + seed;
  e.flags = 2;
  return e;
}

class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/hot_tail_test_XXXXXX";
    fd_ = UniqueFd(mkostemp(name, O_CLOEXEC));
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

TEST(HotTail, SizesAndRoundTrip) {
  auto empty = HotTail::encode({}, {}, kH);
  EXPECT_EQ(empty.size(), 18u);
  auto decoded = HotTail::decode(empty, kH);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->entries.empty());
  EXPECT_TRUE(decoded->voids.empty());

  std::vector<KvEntry> entries = {entry(1)};
  std::vector<HotVoid> voids = {{66100, 70}, {67000, 4000000000u}};
  auto bytes = HotTail::encode(entries, voids, kH);
  EXPECT_EQ(bytes.size(), 90u);
  auto back = HotTail::decode(bytes, kH);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->voids, voids);

  // Bytes behind the records are ignored.
  bytes.push_back(0xAB);
  EXPECT_TRUE(HotTail::decode(bytes, kH));
}

TEST(HotTail, ShortHashIsPaddedAndTagsAreNotChecked) {
  KvEntry e = entry(3);
  e.hash.resize(20);
  std::vector<HotVoid> voids = {{1, 2}};
  auto bytes = HotTail::encode(std::vector<KvEntry>{e}, voids, kH);
  bytes[18] = 7;       // entry tag
  bytes[18 + 46] = 0;  // void tag
  auto back = HotTail::decode(bytes, kH);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  std::vector<std::uint8_t> expected(20, 3);
  expected.resize(32, 0);
  EXPECT_EQ(back->entries[0].hash, expected);
  EXPECT_EQ(back->voids, voids);
}

TEST(HotTail, RejectedBuffers) {
  auto good = HotTail::encode(std::vector<KvEntry>{entry(1), entry(2)}, {}, kH);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"17 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 17)});
  auto bad_magic = good;
  bad_magic[0] ^= 1;
  cases.push_back({"magic", bad_magic});
  auto version2 = good;
  version2[5] = 2;
  cases.push_back({"version 2", version2});
  auto count = good;
  count[6] = 3;  // breaks the CRC
  cases.push_back({"count changed", count});
  cases.push_back({"records missing", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
  // Counts that promise 2^32 - 1 records behind a valid CRC.
  auto huge = HotTail::encode({}, {}, kH);
  store_u32_le(&huge[6], 0xFFFFFFFF);
  store_u32_le(&huge[10], 0xFFFFFFFF);
  store_u32_le(&huge[14], static_cast<std::uint32_t>(crc32_z(0, huge.data(), 14)));
  cases.push_back({"huge counts", huge});
  for (const Case& c : cases) EXPECT_FALSE(HotTail::decode(c.bytes, kH)) << c.name;
}

TEST(HotTail, WriteAndReadThroughAFile) {
  TempFile file;
  std::vector<KvEntry> entries = {entry(9)};
  std::vector<HotVoid> voids = {{66100, 63}, {66300, 100}};
  auto end = write_hot_tail(file.fd(), 66048, entries, voids, kH);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 66138u);
  auto back = read_hot_tail(file.fd(), 66048, kH);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->voids, voids);

  // A log entry appended over the hot tail destroys its magic; a read past the end finds none.
  const std::uint8_t entry_magic[4] = {0x47, 0x0B, 0x1C, 0x5E};
  ASSERT_TRUE(pwrite_all(file.fd(), entry_magic, 4, 66048));
  EXPECT_FALSE(read_hot_tail(file.fd(), 66048, kH));
  EXPECT_FALSE(read_hot_tail(file.fd(), 1 << 20, kH));
}

TEST(HotTail, DamagedCountsNeverReadPastTheFile) {
  TempFile file;
  auto bytes = HotTail::encode({}, {}, kH);
  store_u32_le(&bytes[6], 0x10000000);
  store_u32_le(&bytes[14], static_cast<std::uint32_t>(crc32_z(0, bytes.data(), 14)));
  ASSERT_TRUE(pwrite_all(file.fd(), bytes.data(), bytes.size(), 512));
  EXPECT_FALSE(read_hot_tail(file.fd(), 512, kH));
}

KvCensus some_census() {
  KvCensus c;
  c.entries = 41;
  c.live = 40;
  c.by_type[0] = 30;
  c.by_type[kKvSnapshotTypeCode] = 2;
  c.by_type[9] = 8;
  c.snapshot_keys = {Bytes(kH, 0x51), Bytes(kH, 0x52)};
  return c;
}

// The census rides behind the void records: read back whole through a file, and never from
// bytes that are cut short, damaged, or were left behind by another hot tail.
TEST(HotTail, CensusSectionRoundTripsAndIsBoundToItsTail) {
  const std::vector<KvEntry> entries = {entry(3)};
  const std::vector<HotVoid> voids = {{66100, 63}};
  const KvCensus census = some_census();
  const auto bytes = HotTail::encode(entries, voids, kH, &census);
  auto back = HotTail::decode(bytes, kH);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->census, census);
  // A hot tail without the section (an older engine's) has no census.
  auto plain = HotTail::decode(HotTail::encode(entries, voids, kH), kH);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->census);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)});
  auto damaged = bytes;
  damaged[damaged.size() - 40] ^= 1;  // a snapshot key
  cases.push_back({"damaged key", damaged});
  // The section of this tail behind another tail with the same counts: its CRC covers the
  // records, so it is not taken for the other tail's census.
  const std::vector<KvEntry> others = {entry(4)};
  auto other = HotTail::encode(others, voids, kH);
  other.insert(other.end(), bytes.begin() + static_cast<std::ptrdiff_t>(other.size()), bytes.end());
  cases.push_back({"left behind another tail", other});
  for (const Case& c : cases) {
    auto decoded = HotTail::decode(c.bytes, kH);
    ASSERT_TRUE(decoded) << c.name << ": the records still decode";
    EXPECT_FALSE(decoded->census) << c.name;
  }

  TempFile file;
  auto end = write_hot_tail(file.fd(), 66048, entries, voids, kH, &census);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 66048 + bytes.size());
  auto read = read_hot_tail(file.fd(), 66048, kH);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->census, census);
  // A key count promising more than the file holds reads no census, and no more than the file.
  std::vector<std::uint8_t> count(4);
  store_u32_le(count.data(), 0x7FFFFFFF);
  const std::uint64_t count_at = 66048 + bytes.size() - 4 - 2 * kH - 4;
  ASSERT_TRUE(pwrite_all(file.fd(), count.data(), count.size(), count_at));
  read = read_hot_tail(file.fd(), 66048, kH);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->census);
}

}  // namespace
}  // namespace zelkon::engine
