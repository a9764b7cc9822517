// Glob matching of file names and the relationship filter built on it.
#include "config/name_filter.h"

#include <bitset>
#include <cstddef>
#include <vector>

#include "config/text_rules.h"

namespace zelkon::config {
namespace {

// One step of a compiled pattern; every kind but kStar consumes exactly one byte.
struct Token {
  enum class Kind { kByte, kAnyButSlash, kStar, kClass } kind;
  unsigned char byte = 0;
  std::bitset<256> members{};
};
using Sequence = std::vector<Token>;

// Brace alternatives multiply; past this many sequences the remaining braces are read as
// literal characters, so a hostile filter cannot make one name test unbounded.
constexpr std::size_t kMaxAlternatives = 1024;

unsigned char escaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    default:
      return static_cast<unsigned char>(c);
  }
}

Token literal(unsigned char b) { return Token{Token::Kind::kByte, b, {}}; }

void append(std::vector<Sequence>& sequences, const Token& token) {
  for (auto& s : sequences) s.push_back(token);
}

// Reads "[...]" starting at p[i] == '['; returns false (and leaves i) when it is not closed.
bool parse_class(std::string_view p, std::size_t& i, Token& out) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  std::bitset<256> set;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    unsigned char low = static_cast<unsigned char>(p[j]);
    if (p[j] == '\\' && j + 1 < p.size()) low = escaped(p[++j]);
    ++j;
    unsigned char high = low;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      high = static_cast<unsigned char>(p[j]);
      if (p[j] == '\\' && j + 1 < p.size()) high = escaped(p[++j]);
      ++j;
    }
    for (unsigned c = low; c <= high; ++c) set.set(c);
  }
  if (j >= p.size()) return false;
  if (negate) set.flip();
  set.reset('/');
  out = Token{Token::Kind::kClass, 0, set};
  i = j + 1;
  return true;
}

std::vector<Sequence> parse_alternatives(std::string_view p, std::size_t& i, bool in_brace,
                                         bool& closed);

// The sequences one alternative stands for, up to "," or "}" inside braces or the end.
std::vector<Sequence> parse_sequence(std::string_view p, std::size_t& i, bool in_brace) {
  std::vector<Sequence> result(1);
  while (i < p.size()) {
    const char c = p[i];
    if (in_brace && (c == ',' || c == '}')) break;
    if (c == '\\') {
      append(result, literal(i + 1 < p.size() ? escaped(p[i + 1]) : '\\'));
      i += i + 1 < p.size() ? 2 : 1;
    } else if (c == '?') {
      append(result, Token{Token::Kind::kAnyButSlash});
      ++i;
    } else if (c == '*') {
      append(result, Token{Token::Kind::kStar});
      ++i;
    } else if (c == '[') {
      Token token{};
      if (parse_class(p, i, token)) {
        append(result, token);
      } else {
        append(result, literal('['));
        ++i;
      }
    } else if (c == '{') {
      std::size_t j = i + 1;
      bool closed = false;
      auto alternatives = parse_alternatives(p, j, true, closed);
      if (!closed || result.size() * alternatives.size() > kMaxAlternatives) {
        append(result, literal('{'));
        ++i;
        continue;
      }
      std::vector<Sequence> product;
      for (const auto& head : result) {
        for (const auto& tail : alternatives) {
          product.push_back(head);
          product.back().insert(product.back().end(), tail.begin(), tail.end());
        }
      }
      result = std::move(product);
      i = j;
    } else {
      append(result, literal(static_cast<unsigned char>(c)));
      ++i;
    }
  }
  return result;
}

// Alternatives separated by "," inside braces; `closed` tells whether the "}" was found (i is
// then just past it).
std::vector<Sequence> parse_alternatives(std::string_view p, std::size_t& i, bool in_brace,
                                         bool& closed) {
  std::vector<Sequence> all;
  closed = false;
  while (true) {
    auto some = parse_sequence(p, i, in_brace);
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
    if (all.size() > kMaxAlternatives) return all;
    if (i >= p.size()) return all;
    if (p[i] == '}') {
      ++i;
      closed = true;
      return all;
    }
    ++i;  // ','
  }
}

bool token_matches(const Token& t, unsigned char b) {
  switch (t.kind) {
    case Token::Kind::kByte:
      return t.byte == b;
    case Token::Kind::kAnyButSlash:
      return b != '/';
    case Token::Kind::kClass:
      return t.members.test(b);
    case Token::Kind::kStar:
      return false;
  }
  return false;
}

// Linear backtracking over the last star: every other token takes exactly one byte, so
// retrying from the last star with one more byte swallowed is complete.
bool sequence_matches(const Sequence& s, std::string_view name) {
  std::size_t ti = 0, ni = 0;
  std::size_t star = s.size(), star_name = 0;
  while (ni < name.size()) {
    if (ti < s.size() && s[ti].kind == Token::Kind::kStar) {
      star = ti++;
      star_name = ni;
    } else if (ti < s.size() && token_matches(s[ti], static_cast<unsigned char>(name[ni]))) {
      ++ti;
      ++ni;
    } else if (star != s.size()) {
      ti = star + 1;
      ni = ++star_name;
    } else {
      return false;
    }
  }
  while (ti < s.size() && s[ti].kind == Token::Kind::kStar) ++ti;
  return ti == s.size();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view name) {
  bool negate = false;
  while (pattern.starts_with('!')) {
    negate = !negate;
    pattern.remove_prefix(1);
  }
  std::size_t i = 0;
  bool closed = false;
  const auto sequences = parse_alternatives(pattern, i, false, closed);
  bool matched = false;
  for (const auto& s : sequences) {
    if (sequence_matches(s, name)) {
      matched = true;
      break;
    }
  }
  return matched != negate;
}

bool path_matches_filter(std::string_view name, const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return true;
  std::vector<std::string_view> includes;
  std::vector<std::string_view> excludes;
  std::string_view rest = *filter;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (piece.starts_with('!')) {
        excludes.push_back(trim_unicode_space(piece.substr(1)));
      } else {
        includes.push_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto pattern : excludes) {
    if (glob_matches(pattern, name)) return false;
  }
  if (includes.empty()) return true;
  for (const auto pattern : includes) {
    if (glob_matches(pattern, name)) return true;
  }
  return false;
}

}  // namespace zelkon::config
