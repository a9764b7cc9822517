// The conflict list cache: kept answers, dropped on change, never kept across a change.
#include "api/routes/conflict_list_cache.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace zelkon::api {
namespace {

using Body = std::expected<std::string, int>;

// The cache's shared answer as a plain one, to compare.
template <typename Shared>
Body text(const Shared& answer) {
  if (!answer) return std::unexpected(answer.error());
  return (*answer)->text();
}

TEST(ConflictListCache, KeepsAnAnswerUntilAChange) {
  ConflictListCache cache;
  int reads = 0;
  auto read = [&reads] { return Body(std::to_string(++reads)); };
  EXPECT_EQ(text(cache.body(read)), Body("1"));
  EXPECT_EQ(text(cache.body(read)), Body("1"));
  EXPECT_EQ(cache.body(read)->get(), cache.body(read)->get()) << "one kept copy, shared";
  cache.changed();
  EXPECT_EQ(text(cache.body(read)), Body("2"));
  EXPECT_EQ(reads, 2);
}

TEST(ConflictListCache, KeepsNoFailureAndNoAnswerReadAcrossAChange) {
  ConflictListCache cache;
  EXPECT_EQ(text(cache.body([] { return Body(std::unexpected(500)); })),
            Body(std::unexpected(500)));
  // A change lands while the folder is being read: that answer may predate it.
  auto overlapped = [&cache] {
    cache.changed();
    return Body("old");
  };
  EXPECT_EQ(text(cache.body(overlapped)), Body("old"));
  EXPECT_EQ(text(cache.body([] { return Body("new"); })), Body("new"));
  EXPECT_EQ(text(cache.body([] { return Body("newer"); })), Body("new"));
}

}  // namespace
}  // namespace zelkon::api
