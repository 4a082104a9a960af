/*
 * Matches whole strings against shell-style globs: '*' takes any run of characters including '/',
 * '?' one character, '[...]' a class with optional '!' or '^' negation and ranges, and '\\' makes
 * the next character literal. parse only checks the pattern and stores it; matches then backtracks
 * over the whole text.
 */
#include "korvel/shell/glob.hpp"

namespace korvel_shell {
namespace {

// Length of the class starting at pattern[i] == '[', or 0 when it never closes.
std::size_t class_length(std::string_view p, std::size_t i) {
  // A '!' or '^' and then a ']' right after the opening are members, not the end: for "[!]a]" at 0
  // the length is 5.
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') ++j;
    ++j;
  }
  return j < p.size() ? j - i + 1 : 0;
}

bool class_matches(std::string_view cls, char c) {
  // cls is "[...]"
  std::size_t j = 1;
  bool negate = false;
  if (cls[j] == '!' || cls[j] == '^') {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  // first lets a leading ']' be a member; the last character of cls is the closing bracket and is
  // never read as one.
  while (j < cls.size() - 1 && (first || cls[j] != ']')) {
    first = false;
    char lo = cls[j];
    if (lo == '\\') lo = cls[++j];
    char hi = lo;
    // A '-' between two members makes a range: "a-z" sets lo to 'a' and hi to 'z'.
    if (j + 2 < cls.size() - 1 && cls[j + 1] == '-') {
      hi = cls[j + 2];
      if (hi == '\\') hi = cls[j + 3], ++j;
      j += 2;
    }
    if (lo <= c && c <= hi) found = true;
    ++j;
  }
  return found != negate;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = ti; k <= t.size(); ++k)
        if (match_from(p, pi, t, k)) return true;
      return false;
    }
    if (ti == t.size()) return false;
    if (pc == '?') {
      ++pi;
      ++ti;
    } else if (pc == '[') {
      std::size_t len = class_length(p, pi);
      // len is nonzero for any pattern that came through parse, which rejects unclosed classes.
      if (!class_matches(p.substr(pi, len), t[ti])) return false;
      pi += len;
      ++ti;
    } else {
      if (pc == '\\') ++pi;
      if (p[pi] != t[ti]) return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return std::unexpected("dangling escape at the end of `" + std::string(pattern) + "`");
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t len = class_length(pattern, i);
      if (len == 0) return std::unexpected("unclosed character class in `" + std::string(pattern) + "`");
      i += len - 1;
    }
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const { return match_from(pattern_, 0, text, 0); }

}  // namespace korvel_shell
