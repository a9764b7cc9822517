// Tests of loading, saving and patching preferences.yaml.
#include "preferences/preferences_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/unprivileged_child_test_util.h"
#include "model/json.h"
#include "model/yaml.h"

namespace zelkon::preferences {
namespace {

namespace fs = std::filesystem;
using model::JsonValue;
using model::UserPreferences;

// A view of a string literal, so data() is null-terminated; the last step of
// PatchesReplaceArraysAndNullsReset relies on that when it stores it as a const char*.
constexpr std::string_view kDefaultAnswer =
    R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],)"
    R"("active_tab_id":null,"tab_counter":0}})";

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart that run at the same time in separate
    // processes.
    dir_ = fs::temp_directory_path() /
           ("preferences-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind, since TearDown
    // would not have run then.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "preferences.yaml"; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void write(std::string_view text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const { return config::read_whole_file(file()).value(); }
  // A failed load is recorded but does not stop the test; it yields a null pointer, so callers
  // assert on the result before using it.
  std::shared_ptr<PreferencesStore> load() {
    auto store = PreferencesStore::load(dir_);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return store.value_or(nullptr);
  }

  fs::path dir_;
};

TEST_F(PreferencesStoreTest, MissingOrBlankFileGivesDefaultsWithoutWriting) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(model::to_json_compact(store->read_preferences()), kDefaultAnswer);
  EXPECT_EQ(store->path(), file());
  EXPECT_FALSE(fs::exists(file()));

  // U+3000 is the ideographic space, a white space character outside ASCII, so trimming only ASCII
  // blanks would not pass the last case.
  for (std::string_view blank : {"", "  \n\n\t", "\u3000\n"}) {
    write(blank);
    auto reloaded = load();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->read_preferences(), UserPreferences{});
    EXPECT_EQ(read(), blank);
  }
}

// The byte 0xFE never occurs in UTF-8, so the third file is refused before parsing and its message
// says "read" where the other two say "parse".
TEST_F(PreferencesStoreTest, BadFilesFailToLoad) {
  struct Case {
    std::string_view text;
    std::string_view start;
  } cases[] = {
      {"file_browser:\n  tabs:\n  - name: x\n", "failed to parse preferences at {}: "},
      {"file_browser:\n  show_hidden: maybe\n", "failed to parse preferences at {}: "},
      {"file_browser:\n  open_default: \xfe\n", "failed to read preferences at {}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto store = PreferencesStore::load(dir_);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ApiError::Kind::kConfiguration);
    EXPECT_TRUE(
        store.error().message().starts_with(fmt::format(fmt::runtime(c.start), file().string())))
        << store.error().text();
  }
  write("file_browser:\n  tabs:\n  - name: x\n");
  EXPECT_NE(PreferencesStore::load(dir_).error().message().find("missing field `id`"),
            std::string::npos);
}

TEST_F(PreferencesStoreTest, FileThatCannotBeInspectedIsAnErrorNotDefaults) {
  fs::create_symlink("preferences.yaml", file());  // a loop: stat fails with ELOOP
  // ELOOP is neither ENOENT nor ENOTDIR, so load reports it. A link to a missing file would give
  // ENOENT and therefore defaults.
  auto store = PreferencesStore::load(dir_);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with(
      fmt::format("failed to read preferences at {}: ", file().string())));
}

TEST_F(PreferencesStoreTest, PatchChangesOnlyWhatItNamesAndWritesEveryKey) {
  // The keys `future` and `future_top` are unknown to the record: loading accepts them, and the
  // first save drops them because it writes only the record's own keys.
  write("file_browser:\n  tab_counter: 2\n  future: [1]\nfuture_top: x\n");
  auto store = load();
  ASSERT_TRUE(store);
  auto result =
      store->apply_merge_patch(JsonValue::parse(R"({"file_browser":{"show_hidden":true}})"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->file_browser.show_hidden);
  EXPECT_EQ(result->file_browser.tab_counter, 2);
  EXPECT_EQ(read(),
            "file_browser:\n  open_default: null\n  show_hidden: true\n  tabs: []\n"
            "  active_tab_id: null\n  tab_counter: 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so an extra bit would
  // fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(store->read_preferences(), *result);
}

TEST_F(PreferencesStoreTest, PatchesReplaceArraysAndNullsReset) {
  auto store = load();
  ASSERT_TRUE(store);
  struct Step {
    const char* patch;
    const char* answer;
  } steps[] = {
      {R"({"file_browser":{"open_default":"remote","tabs":[{"id":"tab-1","page_size":50},{"id":"tab-2"}],"active_tab_id":"tab-2","tab_counter":2}})",
       R"({"file_browser":{"open_default":"remote","show_hidden":false,"tabs":[{"id":"tab-1","name":null,"path":null,"view_mode":null,"page_size":50,"preview_height":null,"relationship_id":null,"relationship_name":null},{"id":"tab-2","name":null,"path":null,"view_mode":null,"page_size":null,"preview_height":null,"relationship_id":null,"relationship_name":null}],"active_tab_id":"tab-2","tab_counter":2}})"},
      {R"({"file_browser":{"tabs":[{"id":"tab-3"}]}})",
       R"({"file_browser":{"open_default":"remote","show_hidden":false,"tabs":[{"id":"tab-3","name":null,"path":null,"view_mode":null,"page_size":null,"preview_height":null,"relationship_id":null,"relationship_name":null}],"active_tab_id":"tab-2","tab_counter":2}})"},
      {R"({"file_browser":{"open_default":null,"tabs":[]}})",
       R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":"tab-2","tab_counter":2}})"},
      {R"({"unknown":{"x":1},"file_browser":null})", kDefaultAnswer.data()},
  };
  // All steps patch one store, so each answer carries over what earlier steps set. The second step
  // names only `tabs`, and active_tab_id stays "tab-2" although that tab is gone: nothing ties the
  // two together. The last step erases file_browser, which brings tab_counter from 2 back to 0.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.patch);
    auto result = store->apply_merge_patch(JsonValue::parse(step.patch));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(model::to_json_compact(*result), step.answer);
    // Parses the file again after each step, so the saved text is checked against the answer and
    // not only the value in memory.
    EXPECT_EQ(model::from_yaml<UserPreferences>(read()).value(), *result);
  }
  EXPECT_EQ(read().find("unknown"), std::string::npos);
}

TEST_F(PreferencesStoreTest, InvalidResultChangesNeitherMemoryNorFile) {
  auto store = load();
  ASSERT_TRUE(store);
  // Starts from a value other than the default, so that a wrong reset to defaults would show up as
  // well as a partly applied patch.
  ASSERT_TRUE(store->apply_merge_patch(JsonValue::parse(R"({"file_browser":{"tab_counter":7}})")));
  const std::string before = read();
  struct Case {
    const char* patch;
    const char* detail;
  } cases[] = {
      {"null", "invalid type: null"},
      {"5", "invalid type"},
      {R"({"file_browser":{"tabs":[{"name":"no id"}]}})", "missing field `id`"},
      {R"({"file_browser":{"tab_counter":"x"}})", "invalid type"},
  };
  // The patches "null" and "5" are not objects, so they replace the whole value and fail when it
  // is read back as a record. The other two merge without trouble and fail on one field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto result = store->apply_merge_patch(JsonValue::parse(c.patch));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ApiError::Kind::kBadRequest);
    EXPECT_TRUE(result.error().message().starts_with("preferences patch produced invalid state: "))
        << result.error().text();
    EXPECT_NE(result.error().message().find(c.detail), std::string::npos) << result.error().text();
    EXPECT_EQ(store->read_preferences().file_browser.tab_counter, 7);
    EXPECT_EQ(read(), before);
  }
}

TEST_F(PreferencesStoreTest, FirstPatchCreatesTheDirectoryChain) {
  const fs::path nested = dir_ / "x" / "y";
  auto store = PreferencesStore::load(nested);
  ASSERT_TRUE(store.has_value());
  // Loading from a directory that does not exist gives defaults and creates nothing; the chain x/y
  // appears only with the first save.
  EXPECT_FALSE(fs::exists(nested));
  ASSERT_TRUE(
      (*store)->apply_merge_patch(JsonValue::parse(R"({"file_browser":{"tab_counter":1}})")));
  EXPECT_TRUE(fs::exists(nested / "preferences.yaml"));
}

TEST_F(PreferencesStoreTest, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  auto store = load();
  ASSERT_TRUE(store);
  // Made after the load, which has to find no file and start with defaults.
  fs::create_directory(file());  // a directory where the file goes: the rename fails
  auto result = store->apply_merge_patch(JsonValue::parse(R"({"file_browser":{"tab_counter":3}})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ApiError::Kind::kIo);
  EXPECT_EQ(result.error().http_status(), 500);
  EXPECT_TRUE(result.error().message().starts_with(
      fmt::format("failed to write preferences to {}: ", file().string())))
      << result.error().text();
  EXPECT_EQ(store->read_preferences(), UserPreferences{});
  // The single entry left is the blocking directory, so the failed write left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(PreferencesStoreTest, DirectoryThatCannotBeCreatedFailsThePatch) {
  const fs::path blocker = dir_ / "blocker";
  { std::ofstream(blocker) << "x"; }
  auto store = PreferencesStore::load(blocker / "sub");  // no file can be there: defaults
  ASSERT_TRUE(store.has_value()) << store.error().text();
  // The patch changes nothing, yet it still fails: apply_merge_patch saves every valid result
  // without comparing it to the held value.
  auto result = (*store)->apply_merge_patch(JsonValue::parse(R"({"file_browser":{}})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with(
      fmt::format("failed to create preferences directory {}: ", (blocker / "sub").string())))
      << result.error().text();
  EXPECT_EQ(config::read_whole_file(blocker).value(), "x");
}

TEST_F(PreferencesStoreTest, UnwritableDirectoryAsAnotherUser) {
  write("file_browser:\n  tab_counter: 4\n");
  ::chmod(file().c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);
  // With the file at 0644 and its directory at 0755, another user can load the preferences but
  // cannot create or replace files there, so only the save fails. The returned string is empty on
  // success and otherwise says which step went wrong.
  auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    auto store = PreferencesStore::load(dir_);
    if (!store) return "load: " + store.error().text();
    auto result =
        (*store)->apply_merge_patch(JsonValue::parse(R"({"file_browser":{"tab_counter":5}})"));
    if (result) return "patch succeeded";
    if (!result.error().message().ends_with("Permission denied")) return result.error().text();
    if ((*store)->read_preferences().file_browser.tab_counter != 4) return "memory changed";
    return {};
  });
  if (!outcome) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "");
  // The original text is still there byte for byte; a successful save would have written every
  // key.
  EXPECT_EQ(read(), "file_browser:\n  tab_counter: 4\n");
}

TEST_F(PreferencesStoreTest, ConcurrentPatchesApplyOneAfterAnother) {
  auto store = load();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto patch = JsonValue::object();
        // Gives 0 to 4, 100 to 104, 200 to 204 and 300 to 304, so all twenty patches differ and
        // the final comparison cannot pass because two threads wrote the same number.
        patch["file_browser"]["tab_counter"] = t * 100 + i;
        EXPECT_TRUE(store->apply_merge_patch(std::move(patch)).has_value());
        (void)store->read_preferences();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which patch comes last is not fixed, so the test asks only that file and memory agree. They
  // could end up with different patches if the file were written outside the lock.
  EXPECT_EQ(model::from_yaml<UserPreferences>(read()).value(), store->read_preferences());
}

}  // namespace
}  // namespace zelkon::preferences
