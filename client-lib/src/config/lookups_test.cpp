// Tests of the relationship and connection look-ups.
#include "config/lookups.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace zelkon::config {
namespace {

namespace fs = std::filesystem;

// Checks the look-ups against one store, filled in SetUp with records chosen to collide: repeated
// ids, ids differing only in case, and equal names. Each look-up must settle such a tie by
// configuration order. The store is saved to a real file under the temporary directory, which
// TearDown removes.
model::SyncRelationship relationship(std::string id, std::string name) {
  model::SyncRelationship r;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lookups-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    store_ = ConfigStore::load(dir_ / "config.yaml").value();
    ASSERT_TRUE(store_
                    ->update([](model::ClientConfig& c) {
                      c.relationships = {relationship("r1", "beta"),
                                         relationship("R1", "alpha"),
                                         relationship("r1", "first duplicate id"),
                                         relationship("r2", "\xc3\xa9t\xc3\xa9"),
                                         relationship("r3", "Beta"),
                                         relationship("r4", "be"),
                                         relationship("r5", "beta")};
                      model::RemoteConnection a;
                      a.id = "c1";
                      a.url = "  localhost:7000/// ";
                      // The second record has the same id but another url, so the url found tells
                      // which one was taken.
                      model::RemoteConnection b = a;
                      b.id = "c1";
                      b.url = "https://second";
                      c.connections = {a, b};
                    })
                    .has_value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<ConfigStore> store_;
};

TEST_F(LookupsTest, FindRelationshipTakesFirstExactMatch) {
  auto found = find_relationship(*store_, "r1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "beta");
  EXPECT_EQ(find_relationship(*store_, "R1")->name, "alpha");
  // The trailing space is not trimmed, so nothing matches.
  EXPECT_FALSE(find_relationship(*store_, "r1 ").has_value());
  EXPECT_FALSE(find_relationship(*store_, "").has_value());
}

TEST_F(LookupsTest, FindConnectionNormalisesTheCopyOnly) {
  auto found = find_connection(*store_, "c1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->url, "http://localhost:7000");
  // The stored url keeps its spaces and slashes.
  EXPECT_EQ(store_->read_config().connections[0].url, "  localhost:7000/// ");
  EXPECT_FALSE(find_connection(*store_, "C1").has_value());
}

TEST_F(LookupsTest, ListRelationshipsSortsByNameBytesStably) {
  std::vector<std::string> ids;
  for (const auto& r : list_relationships(*store_)) ids.push_back(r.id + ":" + r.name);
  // Upper case sorts before lower, "be" before the longer "beta", and r1 before r5 as configured.
  // The byte 0xc3 counts as unsigned and comes last; as a signed char it would come first.
  EXPECT_EQ(ids, (std::vector<std::string>{"r3:Beta", "R1:alpha", "r4:be", "r1:beta", "r5:beta",
                                           "r1:first duplicate id", "r2:\xc3\xa9t\xc3\xa9"}));
}

}  // namespace
}  // namespace zelkon::config
