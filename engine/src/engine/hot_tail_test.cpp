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

}  // namespace
}  // namespace zelkon::engine
