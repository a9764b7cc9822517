// Accept-Encoding negotiation: the field's forms and the coding each one gets.
#include "api/http/accept_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkon::api {
namespace {

constexpr auto kGzip = ContentCoding::kGzip;
constexpr auto kIdentity = ContentCoding::kIdentity;

struct Case {
  std::optional<std::string> field;
  ContentCoding coding;
};

const std::vector<Case> kCases = {
    // What clients send.
    {std::nullopt, kIdentity},                // curl, the command line client
    {"gzip, deflate", kGzip},                 // the desktop window's WebKit view
    {"gzip, deflate, br, zstd", kGzip},       // a browser
    {"deflate, gzip;q=1.0, *;q=0.5", kGzip},  // curl --compressed
    {"", kIdentity},                          // nothing acceptable but identity
    {"identity", kIdentity},
    {"br, deflate", kIdentity},  // only codings this server does not offer
    // Case, whitespace, the x-gzip alias.
    {"GZip", kGzip},
    {"x-gzip", kGzip},
    {" \tgzip \t; Q = 0.8 ", kGzip},
    {"gzipx, gzi", kIdentity},
    {",, ,gzip,", kGzip},
    // q=0 refuses.
    {"gzip;q=0", kIdentity},
    {"gzip;q=0.000", kIdentity},
    {"x-gzip;q=0", kIdentity},
    {"gzip;q=0, *", kIdentity},
    {"*;q=0", kIdentity},  // nothing acceptable: sent without a coding
    {"gzip;q=0, identity;q=0", kIdentity},
    {"identity;q=0", kIdentity},  // gzip not listed: refused all the same
    {"identity;q=0, gzip", kGzip},
    // "*" stands for every coding not named.
    {"*", kGzip},
    {"*;q=0.3", kGzip},
    {"*, gzip;q=0", kIdentity},
    {"*;q=0.5, identity", kIdentity},  // identity named above the rest
    {"*;q=0, gzip;q=0.1", kGzip},
    // Weights between gzip and identity.
    {"gzip;q=0.001", kGzip},  // identity has no weight of its own: any listed coding first
    {"gzip;q=0.5, identity;q=0.8", kIdentity},
    {"gzip;q=0.8, identity;q=0.5", kGzip},
    {"gzip;q=0.5, identity;q=0.5", kGzip},              // a tie goes to the smaller body
    {"gzip;q=0.2, gzip;q=0.9, identity;q=0.5", kGzip},  // listed twice: the higher weight
    // Parameters other than q are ignored; an invalid weight drops its element.
    {"gzip;level=9", kGzip},
    {"gzip;level=9;q=0", kIdentity},
    {"gzip;q=2", kIdentity},
    {"gzip;q=1.5", kIdentity},
    {"gzip;q=0.5x", kIdentity},
    {"gzip;q=0.1234", kIdentity},
    {"gzip;q=", kIdentity},
    {"gzip;q=1.000", kGzip},
    {"gzip;q=.5", kIdentity},
    {"gzip;q=2, deflate", kIdentity},
    {"gzip;q=0.5, gzip;q=oops", kGzip},
};

TEST(AcceptEncoding, ChoosesTheCodingEachFieldAsksFor) {
  for (const Case& c : kCases) {
    const std::optional<std::string_view> field =
        c.field ? std::optional<std::string_view>(*c.field) : std::nullopt;
    EXPECT_EQ(choose_coding(field), c.coding) << "Accept-Encoding: " << c.field.value_or("(none)");
  }
}

}  // namespace
}  // namespace zelkon::api
