// Power cuts through deletes: a delete commits its deletion record with the changed directory
// indexes in one batch and one sync. The power goes at every sync of a run of deletes and
// stores, the unsynced writes are thrown away (all, none, or some), and after the reopen every
// acknowledged delete and store holds, and each path is listed in its directory exactly when
// it reads: no delete is half there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "engine/delete_ops.h"
#include "engine/engine_test_util.h"
#include "engine/kv_stages.h"
#include "engine/list_directory.h"
#include "engine/path_utils.h"
#include "engine/power_cut.h"
#include "engine/read_file.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::engine {
namespace {

using testing::PowerCut;

struct Survivors {
  const char* name;
  std::function<bool(const PowerCut::Write&)> keep;
};

const Survivors kSurvivors[] = {
    {"none", nullptr},
    {"all", [](const PowerCut::Write&) { return true; }},
    {"index pages only",
     [](const PowerCut::Write& w) {
       const std::uint64_t page = kv_page_size(32);
       return w.size == page && w.offset >= kHeaderRegionSize &&
              (w.offset - kHeaderRegionSize) % page == 0;
     }},
    {"every other write", [](const PowerCut::Write& w) { return w.sequence % 2 == 1; }},
};

// More children than a flat index holds, so that /d is a B-tree; /flat is a flat index below
// the root, and the top-level files sit in the root itself.
constexpr int kTreeFiles = 300;
std::string tree_file(int i) { return fmt::format("/d/f{:03}", i); }

ByteSpan span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A path's content, or none when it is deleted.
using State = std::optional<std::string>;

struct Step {
  std::string path;
  State after;
};

const std::vector<Step> kSteps = {
    {"/d/f000", std::nullopt},  {"/flat/g0", std::nullopt}, {"/top0", std::nullopt},
    {"/d/f000", "back"},        {"/d/f150", std::nullopt},  {"/d/f000", std::nullopt},
    {"/flat/g1", std::nullopt}, {"/top1", "changed"},       {"/top1", std::nullopt},
    {"/d/f299", std::nullopt},
};

std::map<std::string, State> initial_states() {
  std::map<std::string, State> states;
  for (int i = 0; i < kTreeFiles; ++i) states[tree_file(i)] = "tree " + std::to_string(i);
  for (int i = 0; i < 3; ++i) states[fmt::format("/flat/g{}", i)] = "flat " + std::to_string(i);
  for (int i = 0; i < 3; ++i) states[fmt::format("/top{}", i)] = "top " + std::to_string(i);
  return states;
}

// What the steps were told: the state each path was acknowledged in, and the states tried
// after that without an acknowledgement.
struct Outcome {
  std::map<std::string, State> acknowledged = initial_states();
  std::map<std::string, std::vector<State>> later;
};

Outcome run_steps(StorageEngine& engine) {
  Outcome out;
  const RequestContext context = RequestContext::system();
  for (const Step& step : kSteps) {
    const bool ok =
        step.after
            ? store_file(engine, context, step.path, span_of(*step.after), std::nullopt).has_value()
            : directory_ops::delete_file(engine, context, step.path).has_value();
    if (ok) {
      out.acknowledged[step.path] = step.after;
      out.later.erase(step.path);
    } else {
      out.later[step.path].push_back(step.after);
    }
  }
  return out;
}

State read_state(StorageEngine& engine, const std::string& path, const std::string& where) {
  auto data = read_file(engine, path);
  if (data) return std::string(data->begin(), data->end());
  EXPECT_EQ(data.error().kind(), EngineErrorKind::NotFound)
      << where << " " << path << ": " << data.error().display();
  return std::nullopt;
}

std::set<std::string> listed(StorageEngine& engine, const std::string& dir,
                             const std::string& where) {
  std::set<std::string> names;
  auto children = list_directory(engine, dir);
  EXPECT_TRUE(children) << where << " listing " << dir << ": " << children.error().display();
  if (!children) return names;
  for (const auto& c : *children) names.insert(c.name);
  return names;
}

void expect_outcome(StorageEngine& engine, const Outcome& out, const std::string& where) {
  std::map<std::string, std::set<std::string>> listings;
  for (const std::string dir : {"/", "/d", "/flat"}) listings[dir] = listed(engine, dir, where);
  for (const auto& [path, acknowledged] : out.acknowledged) {
    const State got = read_state(engine, path, where);
    const auto later = out.later.find(path);
    const bool allowed =
        got == acknowledged ||
        (later != out.later.end() &&
         std::find(later->second.begin(), later->second.end(), got) != later->second.end());
    EXPECT_TRUE(allowed) << where << ": " << path << " reads "
                         << (got ? *got : std::string("nothing"));
    const std::string parent = parent_path(path).value_or("/");
    const bool in_listing = listings[parent].contains(split_parent_name(path).value_or(""));
    EXPECT_EQ(in_listing, got.has_value())
        << where << ": " << path
        << (in_listing ? " is listed but does not read"
                       : " reads but is not listed in its directory");
  }
}

// The database every run starts from, written once.
std::string write_initial(const testing::TempDir& dir) {
  const std::string path = dir.file("initial.zelkon");
  auto engine = StorageEngine::create(path);
  EXPECT_TRUE(engine);
  if (!engine) return path;
  EXPECT_TRUE(ensure_root_directory(**engine));
  std::vector<FileToStore> files;
  for (const auto& [p, content] : initial_states()) {
    files.push_back(FileToStore{p, Bytes(content->begin(), content->end()), std::nullopt});
  }
  EXPECT_TRUE(store_files_batch(**engine, RequestContext::system(), std::move(files)));
  return path;
}

TEST(DeletePowerCut, EveryAcknowledgedDeleteHoldsAndNoneIsHalfThere) {
  testing::TempDir base;
  const std::string initial = write_initial(base);
  if (HasFailure()) return;
  std::uint64_t syncs = 0;
  {
    testing::TempDir dir;
    const std::string path = dir.file("count.zelkon");
    std::filesystem::copy_file(initial, path);
    testing::CapturedLog quiet;
    PowerCut power;
    {
      auto engine = StorageEngine::open(path);
      ASSERT_TRUE(engine);
      run_steps(**engine);
    }
    syncs = power.syncs_seen();
  }
  ASSERT_GE(syncs, kSteps.size());
  for (const Survivors& survivors : kSurvivors) {
    for (std::uint64_t at = 1; at <= syncs; ++at) {
      testing::TempDir dir;
      const std::string path = dir.file("cut.zelkon");
      std::filesystem::copy_file(initial, path);
      const std::string where = fmt::format("cut at sync {}, surviving: {}", at, survivors.name);
      Outcome out;
      {
        testing::CapturedLog quiet;
        PowerCut power;
        power.cut_at_sync(at);
        power.keep_unsynced(survivors.keep);
        {
          auto engine = StorageEngine::open(path);
          ASSERT_TRUE(engine) << where;
          out = run_steps(**engine);
        }
        power.lose_power();
      }
      testing::CapturedLog quiet;
      auto reopened = StorageEngine::open(path);
      ASSERT_TRUE(reopened) << where << ": " << reopened.error().display();
      expect_outcome(**reopened, out, where);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zelkon::engine
