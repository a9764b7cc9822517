// Display and debugging texts of engine errors and the I/O error conversion.
#include "engine/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/request_context.h"

namespace zelkon::engine {
namespace {

// Pins the exact texts of EngineError, the position of each tested variant and the conversion from
// IoError. A table drives the display checks, while the debug forms and the I/O conversion are
// checked one by one. A last test covers the system request context, which has a user name but no
// event sink.
TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    std::string display;
    // The expected variant_index(), fixed as a number so that reordering the variants fails the
    // test.
    std::size_t index;
  };
  // Rows run in index order from 0 to 16. Entry type appears twice, with 9 and 0xab, to cover both
  // the zero padding and the upper-case hex digits.
  const Case cases[] = {
      {EngineError::from_io(IoError::other("lock busy")), "IO error: lock busy", 0},
      {EngineError::invalid_magic(), "Invalid magic bytes", 1},
      {EngineError::invalid_entry_version(7), "Invalid entry version: 7", 2},
      {EngineError::invalid_entry_type(9), "Invalid entry type: 0x09", 3},
      {EngineError::invalid_entry_type(0xab), "Invalid entry type: 0xAB", 3},
      {EngineError::invalid_hash_algorithm(258), "Invalid hash algorithm: 0x0102", 4},
      {EngineError::corrupt_entry(4096, "digest mismatch"),
       "Corrupt entry at offset 4096: digest mismatch", 5},
      {EngineError::unexpected_eof(), "Unexpected end of file", 6},
      {EngineError::not_found("abc"), "Not found: abc", 7},
      {EngineError::already_exists("snap"), "Already exists: snap", 8},
      {EngineError::range_query_not_supported("hash"),
       "Range query not supported: converter 'hash' is not order-preserving", 9},
      {EngineError::json_parse_error("eof"), "JSON parse error: eof", 10},
      {EngineError::reserved_user_id(),
       "Cannot use the nil UUID (root user ID) for regular users or API keys", 11},
      {EngineError::unsafe_query_field("x"),
       "Unsafe query field: 'x' is not allowed in group queries", 12},
      {EngineError::patch_database("full text"), "Patch database: full text", 13},
      {EngineError::invalid_input("bad"), "Invalid input: bad", 14},
      {EngineError::cyclic_symlink("/a"), "Cyclic symlink: /a", 15},
      {EngineError::symlink_depth_exceeded("/b"), "Symlink depth exceeded: /b", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Prints the expected text on failure, because the loop alone would not tell which row broke.
    EXPECT_EQ(c.error.variant_index(), c.index) << c.display;
    // Formatting the error through fmt has to give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(EngineError, DebugForms) {
  // The expected strings contain the quotes that debug() puts around texts; numbers and bare
  // variant names stay unquoted.
  EXPECT_EQ(EngineError::not_found("x").debug(), "NotFound(\"x\")");
  EXPECT_EQ(EngineError::corrupt_entry(4, "r").debug(),
            "CorruptEntry { offset: 4, reason: \"r\" }");
  EXPECT_EQ(EngineError::invalid_magic().debug(), "InvalidMagic");
  EXPECT_EQ(EngineError::unexpected_eof().debug(), "UnexpectedEof");
  EXPECT_EQ(EngineError::reserved_user_id().debug(), "ReservedUserId");
  EXPECT_EQ(EngineError::invalid_entry_version(3).debug(), "InvalidEntryVersion(3)");
}

TEST(EngineError, IoConversion) {
  // The message given here must not show up in the result, which carries the fixed end-of-file
  // text.
  EngineError eof = EngineError::from_io(IoError::unexpected_eof("early EOF in read_exact_at"));
  EXPECT_EQ(eof.kind(), EngineErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.display(), "Unexpected end of file");

  EngineError denied = EngineError::from_io(IoError::from_errno(EACCES));
  EXPECT_EQ(denied.kind(), EngineErrorKind::IoError);
  // Compares with strerror() at run time instead of a literal, since the wording belongs to the C
  // library.
  EXPECT_EQ(denied.display(), std::string("IO error: ") + std::strerror(EACCES));
  // The number has to survive the conversion, so that callers can branch on it without parsing the
  // text.
  EXPECT_EQ(denied.os_errno(), EACCES);
}

TEST(RequestContext, SystemHasNoSink) {
  RequestContext ctx = RequestContext::system();
  EXPECT_EQ(ctx.user, "system");
  EXPECT_EQ(ctx.event_sink, nullptr);
}

}  // namespace
}  // namespace zelkon::engine
