// Reading Accept-Encoding: a comma-separated list of codings, each with an optional weight
// ("gzip;q=0.8"), optional whitespace around every part.
#include "api/http/accept_encoding.h"
#include "api/http/ascii_case.h"

#include <algorithm>

namespace zelkon::api {
namespace {

constexpr int kNoEntry = -1;
constexpr int kFullWeight = 1000;  // weights are kept in thousandths: "0.125" is 125

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A qvalue: "0" or "1", or either followed by "." and at most three digits (only zeros
// after a 1). Thousandths, or kNoEntry when the text is not one.
int parse_weight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return kNoEntry;
  const bool one = text[0] == '1';
  int thousandths = one ? kFullWeight : 0;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return kNoEntry;
  int scale = 100;
  for (char digit : text.substr(2)) {
    if (digit < '0' || digit > '9' || (one && digit != '0')) return kNoEntry;
    thousandths += (digit - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

struct Element {
  std::string_view coding;
  int weight = kFullWeight;
  bool valid = true;
};

Element parse_element(std::string_view text) {
  Element element;
  auto semicolon = text.find(';');
  element.coding = trim(text.substr(0, semicolon));
  while (semicolon != std::string_view::npos) {
    text.remove_prefix(semicolon + 1);
    semicolon = text.find(';');
    const std::string_view parameter = trim(text.substr(0, semicolon));
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos && ascii_iequals(trim(parameter.substr(0, equals)), "q")) {
      element.weight = parse_weight(trim(parameter.substr(equals + 1)));
      element.valid = element.weight != kNoEntry;
    }
  }
  return element;
}

}  // namespace

ContentCoding choose_coding(std::optional<std::string_view> field) {
  if (!field) return ContentCoding::kIdentity;
  int gzip = kNoEntry, identity = kNoEntry, any = kNoEntry;
  std::string_view rest = *field;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const Element element = parse_element(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!element.valid || element.coding.empty()) continue;
    // A coding listed twice counts with its higher weight.
    if (ascii_iequals(element.coding, "gzip") || ascii_iequals(element.coding, "x-gzip"))
      gzip = std::max(gzip, element.weight);
    else if (ascii_iequals(element.coding, "identity"))
      identity = std::max(identity, element.weight);
    else if (element.coding == "*")
      any = std::max(any, element.weight);
  }
  if (gzip == kNoEntry) gzip = any;
  if (identity == kNoEntry) identity = any;
  if (gzip <= 0) return ContentCoding::kIdentity;
  return gzip >= identity ? ContentCoding::kGzip : ContentCoding::kIdentity;
}

}  // namespace zelkon::api
