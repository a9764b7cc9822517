// Runs the public JSON parsing corpus: y_ files are read, n_ files refused, i_ files either
// way without crashing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/json_test_records.h"

namespace zelkon::model {
namespace {

namespace fs = std::filesystem;

// Without ZELKON_SOURCE_DIR the corpus is looked for below the working directory, so a plain run
// finds it only when started from the source root.
fs::path corpus_dir() {
  const char* source = std::getenv("ZELKON_SOURCE_DIR");
  const fs::path root = source != nullptr ? fs::path(source) : fs::current_path();
  return root / "tests" / "data" / "json-test-suite" / "test_parsing";
}

// Binary mode matters because the corpus tests exact bytes: newline translation would change some
// inputs before the parser sees them.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Directory iteration has no fixed order, so the paths are sorted to make the first reported
// failure the same on each run.
std::vector<fs::path> corpus_files(char prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The loops below pass without checking anything when no file matches their prefix, so these lower
// bounds keep a partial corpus from looking like success. The directory check is an ASSERT because
// corpus_files throws when the directory is missing.
TEST(JsonSuiteTest, CorpusIsPresent) {
  ASSERT_TRUE(fs::is_directory(corpus_dir())) << corpus_dir() << " (set ZELKON_SOURCE_DIR)";
  EXPECT_GT(corpus_files('y').size(), 90u);
  EXPECT_GT(corpus_files('n').size(), 180u);
  EXPECT_GT(corpus_files('i').size(), 30u);
}

TEST(JsonSuiteTest, AcceptedFilesAreReadAndWrittenBackToTheSameValue) {
  for (const fs::path& file : corpus_files('y')) {
    const std::string text = read_file(file);
    const auto value = json_value_from_bytes(text);
    ASSERT_TRUE(value.has_value()) << file.filename() << ": " << value.error().message;
    // Writing and reading again keeps the value.
    const auto again = json_value_from_bytes(to_json_compact(*value));
    ASSERT_TRUE(again.has_value()) << file.filename();
    // The comparison is between the two written texts, so it also covers how numbers and strings
    // are laid out, not just the trees.
    EXPECT_EQ(to_json_compact(*again), to_json_compact(*value)) << file.filename();
  }
}

TEST(JsonSuiteTest, RefusedFilesFailWithAPosition) {
  for (const fs::path& file : corpus_files('n')) {
    const std::string text = read_file(file);
    const auto value = json_value_from_bytes(text);
    ASSERT_FALSE(value.has_value()) << file.filename() << " was read";
    EXPECT_NE(value.error().message.find(" at line "), std::string::npos) << file.filename();
    // A record reader refuses them too, whatever it skips.
    const auto record =
        from_json_bytes<json_test::Holder<JsonValue>>("{\"x\":" + text + ",\"v\":1}");
    // Holder has no member "x", so the bad text sits where the reader only skips over it. The rest
    // of the object is well formed, which leaves that text as the cause of the failure.
    EXPECT_FALSE(record.has_value()) << file.filename() << " was skipped without failure";
  }
}

// Either outcome passes, but each has a condition: a value that was read must be written as text
// that reads again, and a refusal must carry a message.
TEST(JsonSuiteTest, ImplementationDefinedFilesNeverCrash) {
  for (const fs::path& file : corpus_files('i')) {
    const std::string text = read_file(file);
    const auto value = json_value_from_bytes(text);
    if (value.has_value()) {
      EXPECT_TRUE(json_value_from_bytes(to_json_compact(*value)).has_value()) << file.filename();
    } else {
      EXPECT_FALSE(value.error().message.empty()) << file.filename();
    }
  }
}

}  // namespace
}  // namespace zelkon::model
