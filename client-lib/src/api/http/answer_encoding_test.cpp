// Content coding of answers: which answers are compressed, that their bytes inflate back to
// the plain answer, the Vary header, and the same headers for HEAD over a real connection.
#include "api/http/answer_encoding.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/http/test_http.h"

namespace zelkon::api {
namespace {

using testing_support::exchange;
using testing_support::ServerHarness;

// Inflated by zlib, a decoder other than the one that compressed it; empty when the bytes
// are not one complete gzip member.
std::string gunzip(std::string_view data) {
  // Zeroed because zlib reads the allocator fields in inflateInit2; null there selects its default
  // allocators.
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, so a body in zlib or raw
  // deflate form fails the test.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  // The cast only satisfies zlib's non-const pointer type; inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Each round offers a fresh buffer. The loop leaves on Z_STREAM_END or on an error, and
  // truncated input ends it too, since inflate reports Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Input left after the end of the stream counts as failure, so extra bytes behind the gzip
  // member are noticed.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : std::string();
}

// A JSON list of `records` conflict-like records: about 120 bytes each.
std::string json_list(int records) {
  // The text depends on the count alone, and its repeated keys compress well, which the size check
  // on the kept answer relies on.
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ',';
    text += R"({"path":"/docs/report-)" + std::to_string(i) +
            R"(.txt","conflict_type":"both_modified","auto_winner":"remote","created_at":)" +
            std::to_string(1700000000 + i) + "}";
  }
  return text + "]";
}

// With nullopt the field is left out altogether, which is a different case from a field with an
// empty value.
Request get(std::optional<std::string> accept_encoding, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.path = request.raw_path = "/api/v1/conflicts";
  if (accept_encoding) request.headers.emplace_back("Accept-Encoding", *accept_encoding);
  return request;
}

// A missing header reads as "(none)", so it cannot be confused with one whose value is empty.
std::string header(const Response& response, std::string_view name) {
  return std::string(response.header(name).value_or("(none)"));
}

// The two sizes lie on either side of kGzipMinBytes (8192): 400 records make over 40,000 bytes, 4
// records under 500.
const std::string kLarge = json_list(400);
const std::string kSmall = json_list(4);

TEST(AnswerEncoding, KeptAnswerGoesOutAsItsOneGzipForm) {
  // Should the list ever fall below the threshold, encode_answer would leave it alone; this says
  // so before the header checks fail.
  ASSERT_GE(kLarge.size(), kGzipMinBytes);
  const KeptBodyPtr kept = make_kept_body(kLarge);
  // Both links are tried with the same kept body, because a kept answer is compressed over
  // loopback as well.
  for (Link link : {Link::kLoopback, Link::kNetwork}) {
    Response first = Response::shared_json(200, kept);
    encode_answer(get("gzip, deflate"), first, link);
    EXPECT_EQ(header(first, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(first, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(first, "Content-Type"), "application/json");
    EXPECT_LT(first.body_text().size(), kLarge.size() / 4);
    EXPECT_EQ(gunzip(first.body_text()), kLarge);

    Response second = Response::shared_json(200, kept);
    encode_answer(get("gzip"), second, link);
    // Compares addresses, not contents: compressing twice would give equal bytes in different
    // places. The first answer is still alive, so its address cannot have been reused.
    EXPECT_EQ(second.body_text().data(), first.body_text().data()) << "compressed once, shared";

    // The gzip form already exists by now, and a client that did not ask for it must still get the
    // plain text.
    Response plain = Response::shared_json(200, kept);
    encode_answer(get(std::nullopt), plain, link);
    EXPECT_EQ(header(plain, "Content-Encoding"), "(none)");
    EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding") << "the identity form varies too";
    EXPECT_EQ(plain.body_text(), kLarge);
  }
}

TEST(AnswerEncoding, AnswerMadeForOneRequestIsCompressedOnlyOverANetwork) {
  Response remote = Response::json(200, kLarge);
  encode_answer(get("gzip, deflate"), remote, Link::kNetwork);
  EXPECT_EQ(header(remote, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(remote, "Vary"), "Accept-Encoding");
  EXPECT_EQ(gunzip(remote.body_text()), kLarge);

  // Vary is set before the coding is chosen, so an answer that could have been compressed carries
  // it even when the client refuses gzip.
  Response refused = Response::json(200, kLarge);
  encode_answer(get("gzip;q=0, identity"), refused, Link::kNetwork);
  EXPECT_EQ(header(refused, "Content-Encoding"), "(none)");
  EXPECT_EQ(header(refused, "Vary"), "Accept-Encoding");
  EXPECT_EQ(refused.body_text(), kLarge);

  // Over loopback compressing costs more than copying: the answer is left as it is.
  Response local = Response::json(200, kLarge);
  encode_answer(get("gzip, deflate"), local, Link::kLoopback);
  // Comparing the full header list shows that not even Vary was added.
  EXPECT_EQ(local.headers, Response::json(200, kLarge).headers);
  EXPECT_EQ(local.body_text(), kLarge);
}

TEST(AnswerEncoding, AnswersThatAreNotCompressedAreLeftUntouched) {
  struct Case {
    std::string what;
    Response response;
  };
  // Each case fails one condition of encode_answer and meets the others: the large ones have the
  // size, the small ones the type.
  Response coded = Response::json(200, kLarge);
  coded.headers.emplace_back("Content-Encoding", "br");
  Response ranged = Response::json(206, kLarge);
  ranged.headers.emplace_back("Content-Range", "bytes 0-99/200");
  Response text = Response::text(200, kLarge);
  std::vector<Case> cases = {
      {"small kept", Response::shared_json(200, make_kept_body(kSmall))},
      {"small", Response::json(200, kSmall)},
      {"already coded", coded},
      {"a range", ranged},
      {"not JSON", text},
  };
  for (auto& [what, response] : cases) {
    // encode_answer changes the response in place, so the comparison needs a copy taken
    // beforehand.
    const Response before = response;
    // The network link keeps the loopback rule from being the reason that nothing was compressed.
    encode_answer(get("gzip, deflate"), response, Link::kNetwork);
    EXPECT_EQ(response.headers, before.headers) << what;
    EXPECT_EQ(response.body_text(), before.body_text()) << what;
  }
}

// A stream's body is produced while it is sent: never compressed, whatever its type.
class EmptyStream : public BodyStream {
 public:
  // Ends at once; encode_answer returns as soon as it sees a stream, without reading from it.
  Chunk next(std::chrono::milliseconds) override { return {Chunk::Kind::kEnd, {}}; }
};

TEST(AnswerEncoding, StreamedAndDeferredAnswersAreNeverCompressed) {
  Response stream = Response::streamed(200, "application/json", std::make_shared<EmptyStream>());
  // A large JSON body is put in so that the stream alone can be what prevents compression, not the
  // type or the size.
  stream.body = kLarge;
  encode_answer(get("gzip"), stream, Link::kNetwork);
  EXPECT_EQ(header(stream, "Content-Encoding"), "(none)");
  Response later = Response::later(std::make_shared<DeferredResponse>());
  // The type and body are filled in for the same reason, leaving the deferral as the only
  // obstacle.
  later.set_header("Content-Type", "application/json");
  later.body = kLarge;
  encode_answer(get("gzip"), later, Link::kNetwork);
  EXPECT_EQ(header(later, "Content-Encoding"), "(none)");
}

TEST(AnswerEncoding, AnExistingVaryIsExtendedAndSplitFieldsAreOneList) {
  Response response = Response::shared_json(200, make_kept_body(kLarge));
  response.headers.emplace_back("Vary", "Origin");
  Request request = get("deflate");
  // Joined, the two lines read "deflate,gzip;q=0.5", which gives gzip. Reading only the first
  // would give identity, and the lower-case name checks that field names match in any case.
  request.headers.emplace_back("accept-encoding", "gzip;q=0.5");
  encode_answer(request, response, Link::kLoopback);
  EXPECT_EQ(header(response, "Vary"), "Origin, Accept-Encoding");
  EXPECT_EQ(header(response, "Content-Encoding"), "gzip");
}

// Over a real connection: the GET and HEAD answers' heads agree, the length is the
// compressed one, and a client without Accept-Encoding gets the plain bytes.
TEST(AnswerEncoding, HeadAnswerCarriesTheGetAnswersHeaders) {
  const KeptBodyPtr kept = make_kept_body(kLarge);
  Router router;
  // Only GET is registered, so the HEAD request below depends on the server answering it through
  // this route.
  router.add("GET", "/api/v1/conflicts",
             [kept](const Request&) { return Response::shared_json(200, kept); });
  ServerHarness harness(std::move(router));

  // The 4 keeps the blank line that ends the head, so a HEAD answer without a body equals its own
  // head.
  auto head_of = [](const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); };
  const std::string gzip_get =
      exchange(harness.port(),
               "GET /api/v1/conflicts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Accept-Encoding: gzip, deflate\r\nConnection: close\r\n\r\n");
  const std::string gzip_head =
      exchange(harness.port(),
               "HEAD /api/v1/conflicts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Accept-Encoding: gzip, deflate\r\nConnection: close\r\n\r\n");
  const std::string compressed = gzip_get.substr(gzip_get.find("\r\n\r\n") + 4);
  EXPECT_EQ(gunzip(compressed), kLarge);
  EXPECT_EQ(head_of(gzip_head), head_of(gzip_get));
  EXPECT_EQ(gzip_head, head_of(gzip_head)) << "no body after a HEAD answer";
  // Each line is searched with its line end, so a length of 123 would not be found in 1234.
  for (const std::string& line :
       {std::string("Content-Encoding: gzip\r\n"), std::string("Vary: Accept-Encoding\r\n"),
        "Content-Length: " + std::to_string(compressed.size()) + "\r\n"})
    EXPECT_NE(gzip_head.find(line), std::string::npos) << line << gzip_head;

  const std::string plain_get = exchange(harness.port(),
                                         "GET /api/v1/conflicts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n\r\n");
  EXPECT_EQ(plain_get.substr(plain_get.find("\r\n\r\n") + 4), kLarge);
  // Searches the whole raw answer; the JSON holds no such text, so a match could only be the
  // header.
  EXPECT_EQ(plain_get.find("Content-Encoding"), std::string::npos) << head_of(plain_get);
}

}  // namespace
}  // namespace zelkon::api
