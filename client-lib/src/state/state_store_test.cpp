// Tests of opening the state database, its documents and the client identity.
#include "state/state_store.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include <sys/resource.h>
#include <sys/utsname.h>

#include <csignal>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/unprivileged_child_test_util.h"
#include "engine/path_utils.h"
#include "engine/read_file.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "engine/store_file.h"

namespace zelkon::state {
namespace {

namespace fs = std::filesystem;
using logging::CaptureLines;
using logging::Level;

// These tests drive the state store against real database files, each test in a temporary
// directory of its own, and cover opening, recovery, documents, the activity generation and the
// client identity. A test usually prepares the file at db(), opens the store, then checks the
// result together with the captured log lines and the backups left beside the file. Cases that
// need another user or failing writes run in a child process, which reports back as text: an empty
// string means success, anything else names the step that went wrong. A store has to be closed
// before its database is opened again in the same process, hence the inner scopes.
class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("state-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a directory that does not
    // exist is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The mode becomes exactly 0755 whatever the umask: an unprivileged child can reach the
    // database but cannot create or rename files beside it, which the test of the failed backup
    // relies on.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string db() const { return (dir_ / "state.zelkon").string(); }
  StateStore open() {
    auto store = StateStore::open(db());
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failed
    // open, value() below throws and so ends the test.
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return std::move(store.value());
  }
  // Names in the test directory that start with "state.zelkon.corrupt.".
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("state.zelkon.corrupt.")) found.push_back(e);
    }
    // Directory iteration has no fixed order. Sorted, a name ending in the bare seconds comes
    // before the same name with ".1" added.
    std::sort(found.begin(), found.end());
    return found;
  }
  void write_file(const fs::path& p, std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next step opens it. Existing content is truncated.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) { return config::read_whole_file(p).value(); }

  fs::path dir_;
};

TEST_F(StateStoreTest, FreshDatabaseGetsTheSixRootsAndLogsNothing) {
  // Capturing starts before the open, so that lines logged while the roots are created would be
  // seen too.
  CaptureLines capture;
  // Neither "a" nor "b" exists yet, so the open must also create the parent directories.
  const fs::path nested = dir_ / "a" / "b" / "state.zelkon";
  auto store = StateStore::open(nested.string());
  ASSERT_TRUE(store.has_value()) << store.error().text();
  for (const char* root : {"/client/", "/sync/", "/sync/state/", "/sync/conflicts/",
                           "/sync/activity/", "/settings/"}) {
    EXPECT_TRUE(store->exists(root).value()) << root;
    EXPECT_TRUE(store->exists(std::string(root) + ".keep").value()) << root;
  }
  EXPECT_EQ(store->list("/sync/state/").value(), std::vector<std::string>{".keep"});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(backups().empty());
}

TEST_F(StateStoreTest, ReopenStoresNoMarker) {
  {
    auto store = open();
    ASSERT_TRUE(store.remove("/settings/.keep").has_value());
    // Checked before closing: were the directory gone along with its marker, the reopen would have
    // a reason to store the marker again and the test would prove nothing.
    ASSERT_TRUE(store.exists("/settings/").value());
  }
  auto store = open();
  // The root still exists as a directory, so its marker is not stored again.
  EXPECT_TRUE(store.list("/settings/").value().empty());
  EXPECT_FALSE(store.exists("/settings/.keep").value());
}

TEST_F(StateStoreTest, CorruptFileIsBackedUpAndReplaced) {
  const std::string junk = "this is not a database, just some text that is long enough\n";
  for (int round = 0; round < 2; ++round) {
    write_file(db(), junk + std::to_string(round));
    // Removes any lock file left by the store of the previous round; in the first round there is
    // none, which fs::remove accepts.
    fs::remove(db() + ".lock");
    CaptureLines capture;
    auto store = StateStore::open(db());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    EXPECT_TRUE(store->exists("/client/.keep").value());
    // The replacement must accept writes, not just open. The next round overwrites this database
    // with junk again, giving the second backup.
    ASSERT_TRUE(store->put_json("/client/x.json", model::ClientIdentity{"a", "b"}).has_value());
    EXPECT_TRUE(capture.contains(Level::kWarn, kLogTarget,
                                 fmt::format("state database at {} cannot be opened (", db())));
    EXPECT_TRUE(capture.contains(Level::kInfo, kLogTarget, "corrupted database backed up to "));
  }
  // Two recoveries within the same second must not overwrite the first backup.
  const auto found = backups();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(std::regex_match(found[0].filename().string(),
                               std::regex(R"(state\.zelkon\.corrupt\.\d+(\.1)?)")));
  // Compared as a set of contents, so it does not matter which name belongs to which round: the
  // junk ending in "0" and the one ending in "1" must both survive.
  std::set<std::string> contents{read(found[0]), read(found[1])};
  EXPECT_EQ(contents, (std::set<std::string>{junk + "0", junk + "1"}));
}

TEST_F(StateStoreTest, LockedDatabaseIsNotTouched) {
  { open(); }
  // Taken once the first store is closed; the comparison at the end shows that the refused open
  // changed no byte.
  const std::string before = read(db());
  auto holder = engine::StorageEngine::open(db());  // holds the database's lock
  ASSERT_TRUE(holder.has_value());
  auto store = StateStore::open(db());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ApiError::Kind::kConfiguration);
  EXPECT_NE(store.error().message().find("already open in this process"), std::string::npos)
      << store.error().text();
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(read(db()), before);
}

TEST_F(StateStoreTest, UnusableButNotCorruptPathsAreLeftAlone) {
  // A directory at the database path fails on I/O, for root too.
  fs::create_directories(db() + "/inner");
  auto store = StateStore::open(db());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with(
      fmt::format("failed to open state database at {}: ", db())))
      << store.error().text();
  // The inner directory would be gone from this path if the open had moved or removed what it
  // could not use.
  EXPECT_TRUE(fs::is_directory(db() + "/inner"));
  EXPECT_TRUE(backups().empty());

  // A file where the parent directory should be.
  write_file(dir_ / "blocker", "x");
  auto nested = StateStore::open((dir_ / "blocker" / "state.zelkon").string());
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), ApiError::Kind::kIo);
}

TEST_F(StateStoreTest, DeniedDatabaseIsNotReplacedAsAnotherUser) {
  { open(); }
  ::chmod(db().c_str(), 0600);
  ::chmod((db() + ".lock").c_str(), 0600);
  const std::string before = read(db());
  // Both files now have mode 0600, so the other user is refused. That must come back as a
  // configuration error, not be taken for corruption and lead to a backup.
  auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    auto store = StateStore::open(db());
    if (store) return "opened";
    if (store.error().kind() != ApiError::Kind::kConfiguration) return store.error().text();
    return {};
  });
  // No outcome means that the user could not be switched, which is different from an outcome with
  // text, a real failure.
  if (!outcome) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(read(db()), before);
}

TEST_F(StateStoreTest, CorruptFileThatCannotBeMovedAsideIsKept) {
  const std::string junk = "not a database either, and long enough to be read as a header\n";
  write_file(db(), junk);
  // The lock file is made in advance and handed to the other user below, since that user cannot
  // create one in this directory. With the database readable and writable for all, the open gets
  // far enough to find the junk, and the rename is the step that fails.
  write_file(db() + ".lock", "");
  ::chmod(db().c_str(), 0666);
  ::chown((db() + ".lock").c_str(), testing_support::kNobody, testing_support::kNobody);
  auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    CaptureLines capture;
    auto store = StateStore::open(db());  // the directory is root's: no rename in it
    if (store) return "opened";
    if (!store.error().message().starts_with(
            fmt::format("failed to back up corrupted state database at {}: ", db())))
      return store.error().text();
    if (!capture.contains(Level::kError, kLogTarget, "failed to back up corrupted database: "))
      return "no error line";
    return {};
  });
  if (!outcome) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "");
  EXPECT_EQ(read(db()), junk);
  EXPECT_TRUE(backups().empty());
}

TEST_F(StateStoreTest, WriteFailuresOfAnIntactDatabaseDoNotRecreateIt) {
  // A database without roots, so opening it has to store markers.
  { ASSERT_TRUE(engine::StorageEngine::create(db()).has_value()); }
  const std::string before = read(db());
  const std::string outcome = testing_support::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because its default action would end the process instead of letting
    // the write return an error. Limit and signal setting stay with the child.
    const rlimit limit{0, 0};  // every write fails with EFBIG, an I/O error
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    CaptureLines capture;
    auto store = StateStore::open(db());
    if (store) return "opened";
    // This warning proves that the database itself opened and that storing the roots failed;
    // without the check, an earlier failure could pass for the one meant here.
    if (!capture.contains(Level::kWarn, kLogTarget, "state database directory init failed ("))
      return "the roots were not tried: " + store.error().text();
    if (capture.contains(Level::kError, kLogTarget, "backing up and recreating"))
      return "tried to recreate";
    if (store.error().text() !=
        "configuration error: failed to initialize state database root: IO error: File too large")
      return store.error().text();
    return {};
  });
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(read(db()), before);
}

TEST_F(StateStoreTest, DocumentsAreWrittenIndentedAndReadBack) {
  auto store = open();
  // The quote in the id and the negative time check the escaping and the sign in the exact text
  // below.
  const model::SyncCheckpoint checkpoint{"rel\"1", "root", -5};
  ASSERT_TRUE(store.put_json("/sync/meta/x.json", checkpoint).has_value());
  // Read through the engine rather than get_json, so that the stored bytes themselves are compared
  // and not just a round trip.
  const auto bytes = engine::read_file(*store.engine(), "/sync/meta/x.json").value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\n  \"relationship_id\": \"rel\\\"1\",\n  \"remote_root_hash\": \"root\",\n"
            "  \"last_sync_at\": -5\n}");
  EXPECT_EQ(store.get_json<model::SyncCheckpoint>("/sync/meta/x.json").value(), checkpoint);
}

// Nothing reads an older version of a document: a store keeps it under its path's key only,
// so that no copy under its identity is left for an automatic snapshot to pin.
TEST_F(StateStoreTest, ADocumentIsKeptUnderItsPathOnly) {
  auto store = open();
  const std::string path = "/sync/meta/y.json";
  const engine::StorageEngine& db = *store.engine();
  const std::uint16_t algorithm = db.hash_algorithm();
  // The second round replaces the document, so the check covers overwriting as well as the first
  // store.
  for (std::int64_t version = 1; version <= 2; ++version) {
    const model::SyncCheckpoint checkpoint{"rel", "root", version};
    ASSERT_TRUE(store.put_json(path, checkpoint).has_value());
    EXPECT_EQ(store.get_json<model::SyncCheckpoint>(path).value(), checkpoint);
    const auto bytes = engine::read_file(db, path).value();
    const auto chunk = engine::chunk_hash(algorithm, bytes).value();
    const std::vector<engine::Bytes> chunks{chunk};
    // The path, content type and chunk list must match what the store writes, or the entry would
    // be missing merely because the wrong key was computed. The document is hashed as one chunk.
    const auto identity =
        engine::file_identity_hash(algorithm, path, "application/json", chunks).value();
    EXPECT_FALSE(db.has_entry(identity)) << version;
    // The counterpart to the check above: the document is present under its path's key, so the
    // missing identity entry is not due to a store that wrote nothing.
    EXPECT_TRUE(db.has_entry(engine::file_key(algorithm, path).value())) << version;
  }
}

TEST_F(StateStoreTest, ReadsNeverFail) {
  auto store = open();
  {
    CaptureLines capture;
    // An absent document stays silent: the read reports not found, the existence test agrees, and
    // none is returned before the warning is reached.
    EXPECT_EQ(store.get_json<model::SyncCheckpoint>("/nothing/here.json").value(), std::nullopt);
    EXPECT_TRUE(capture.lines().empty());
  }
  // Valid JSON of another type: it parses, but has no `relationship_id`, so the conversion fails
  // and not the read.
  ASSERT_TRUE(store.put_json("/sync/bad.json", model::ClientIdentity{"a", "b"}).has_value());
  {
    CaptureLines capture;
    EXPECT_EQ(store.get_json<model::SyncCheckpoint>("/sync/bad.json").value(), std::nullopt);
    EXPECT_TRUE(
        capture.contains(Level::kWarn, kLogTarget,
                         "corrupt JSON at /sync/bad.json: missing field `relationship_id`"));
    EXPECT_TRUE(store.exists("/sync/bad.json").value());  // left in place
  }
  {
    CaptureLines capture;
    // A directory where a document is expected: it exists, but cannot be read as a file.
    EXPECT_EQ(store.get_json<model::SyncCheckpoint>("/sync/").value(), std::nullopt);
    EXPECT_TRUE(
        capture.contains(Level::kWarn, kLogTarget, "failed to read /sync/ from state database: "));
  }
  {
    CaptureLines capture;
    EXPECT_TRUE(store.list("/no/such/dir/").value().empty());
    EXPECT_TRUE(capture.contains(Level::kWarn, kLogTarget,
                                 "failed to list /no/such/dir/ in state database: "));
  }
  // Unlike reading and listing, deleting something absent is reported to the caller as an error.
  auto removed = store.remove("/no/such.json");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().text().starts_with(
      "server error: failed to delete /no/such.json from state database: "))
      << removed.error().text();
}

// Kept activity answers depend on this: every change that may touch an activity record, a
// failed one included, raises the generation once it has ended; other documents leave it.
TEST_F(StateStoreTest, ActivityGenerationGrowsAfterEveryChangeOfAnActivityRecord) {
  auto store = open();
  const model::ClientIdentity doc{"a", "b"};
  const std::string record = "/sync/activity/rel-1/100-aaaaaaaa.json";
  const struct {
    const char* what;
    // ASSERT inside these functions leaves just the lambda, so the loop goes on to the comparison.
    // The order of the cases matters: "delete one" needs the record from "store one", and the
    // failing delete needs it gone.
    std::function<void()> change;
    bool grows;
  } cases[] = {
      {"store one", [&] { ASSERT_TRUE(store.put_json(record, doc)); }, true},
      {"store a batch",
       [&] {
         // One activity path is enough for the whole batch to count. It stands second here, so
         // looking at the first document alone would not do.
         ASSERT_TRUE(store.store_documents(
             {{"/settings/x.json", "{}"}, {"/sync/activity/rel-2/1-bbbbbbbb.json", "{}"}}));
       },
       true},
      {"delete one", [&] { ASSERT_TRUE(store.remove(record)); }, true},
      {"delete a missing one (fails)", [&] { ASSERT_FALSE(store.remove(record)); }, true},
      {"store elsewhere", [&] { ASSERT_TRUE(store.put_json("/sync/meta/y.json", doc)); }, false},
      {"store a batch elsewhere",
       [&] {
         ASSERT_TRUE(store.store_documents({{"/settings/z.json", "{}"}}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = store.activity_generation();
    c.change();
    if (c.grows)
      EXPECT_GT(store.activity_generation(), before);
    else
      EXPECT_EQ(store.activity_generation(), before);
  }
  // Every copy of the store shares the one generation.
  const StateStore copy = store;
  // Written through the copy and read through the original: both hold the same counter, so they
  // must agree.
  ASSERT_TRUE(copy.put_json(record, doc));
  EXPECT_EQ(store.activity_generation(), copy.activity_generation());
}

TEST_F(StateStoreTest, IdentityIsMadeOnceAndKeptAcrossReopen) {
  std::string id;
  {
    CaptureLines capture;
    auto store = open();
    auto identity = store.client_identity().value();
    id = identity.id;
    // The fixed digits come from the masks in new_uuid_v4: a random byte 0xFF at index 6 becomes
    // 0x4F, giving "4f", and at index 8 becomes 0xBF, giving "bf". The variant digit therefore
    // lies between 8 and b.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    utsname host{};
    ASSERT_EQ(::uname(&host), 0);
    EXPECT_EQ(identity.name, replace_invalid_utf8(host.nodename));
    EXPECT_TRUE(capture.contains(Level::kInfo, kLogTarget,
                                 fmt::format("generated client identity: {} (", id)));
    EXPECT_EQ(store.client_identity().value().id, id);
  }
  CaptureLines capture;
  EXPECT_EQ(open().client_identity().value().id, id);
  // No line at all means that the identity was read back, neither generated anew nor reported as
  // corrupt.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(StateStoreTest, UnreadableIdentityIsReplaced) {
  auto store = open();
  const std::string_view empty = "{}";
  // Stored through the engine because put_json would write a complete identity. This text is valid
  // JSON without the identity's fields, so get_json gives none and a new identity is made.
  ASSERT_TRUE(engine::store_file(
      *store.engine(), engine::RequestContext::system(), kIdentityPath,
      engine::ByteSpan(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()),
      std::string("application/json")));
  CaptureLines capture;
  const auto identity = store.client_identity().value();
  EXPECT_TRUE(
      capture.contains(Level::kWarn, kLogTarget, "corrupt JSON at /client/identity.json: "));
  // The new identity must have replaced the unreadable document, or the next call would produce
  // yet another id.
  EXPECT_EQ(store.get_json<model::ClientIdentity>(kIdentityPath).value(), identity);
}

TEST_F(StateStoreTest, IdentityThatCannotBeStoredIsStillReturned) {
  // A file-size limit of zero makes every write of the engine fail (the limit applies to the
  // write position), for root too; the child process keeps it away from the other tests.
  const std::string outcome = testing_support::run_in_child([&]() -> std::string {
    // Opened before the limit is set, since a fresh database still has to be created and its roots
    // stored.
    auto store = StateStore::open(db());
    if (!store) return store.error().text();
    CaptureLines capture;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    auto first = store->client_identity();
    auto second = store->client_identity();
    if (!first || !second) return "an error was returned";
    // Each call finds nothing stored and draws a new random id, so equal ids would mean that the
    // first one was kept somewhere despite the failed write.
    if (first->id == second->id) return "the unsaved identity was found again";
    if (!capture.contains(Level::kError, kLogTarget,
                          "failed to persist client identity: server error: failed to store "
                          "/client/identity.json in state database: "))
      return "no error line";
    return {};
  });
  EXPECT_EQ(outcome, "");
}

// How many replacements appear depends on where a sequence breaks. In "a\xe2\x82z", E2 wants three
// bytes and 82 fits, but z does not: the two bytes become one replacement and z is kept. In
// "\xed\xa0\x80", ED allows a second byte up to 9F, so A0 is refused and ED is replaced alone; A0
// and 80 cannot start a sequence and are replaced one by one, three in all.
TEST(ReplaceInvalidUtf8, EachInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"host", "host"},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"a\xe2\x82z", "a\xef\xbf\xbdz"},  // a truncated sequence is one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelkon::state
