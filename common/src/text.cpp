/*
 * Validates, repairs, trims and quotes UTF-8 byte strings. decode_first is the strict decoder
 * behind validation, trimming and quoting: it accepts one well-formed sequence or nothing.
 * lossy_utf8 instead uses sequence_at, which measures how far an ill-formed prefix runs, so that
 * each maximal ill-formed subpart becomes one replacement character. Trimming from the end finds
 * the last sequence by stepping back over continuation bytes, at most four bytes in all.
 */
#include "korvel/common/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace korvel_common::text {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed sequence at the start of `bytes`.
std::optional<Decoded> decode_first(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and leads of 0xF8 and above cannot start a sequence.
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Leads 0xC0 and 0xC1 pass the bit test above but are caught here: C0 80 decodes to 0, below the
  // minimum 0x80, so the overlong form fails.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the white-space sequence that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  // A sequence is at most four bytes: find its lead byte.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto candidate = text.substr(text.size() - length);
    // Continuation bytes are skipped until the candidate lead byte is found.
    if ((static_cast<std::uint8_t>(candidate[0]) & 0xC0) == 0x80) continue;
    auto decoded = decode_first(candidate);
    // The decoded length must cover the whole suffix. For a two-byte lead followed by two
    // continuation bytes, decode_first gives length 2 against a suffix of 3, so the final stray
    // byte blocks trimming.
    if (decoded && decoded->length == length && is_white_space(decoded->code_point)) return length;
    // The first lead byte decides: if its sequence is not white space, nothing more is trimmed.
    // Four trailing continuation bytes leave the loop and also give 0.
    return 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, most of most texts, go a word at a time.
    std::size_t ascii = 0;
    // memcpy reads the unaligned word; the mask tests the top bit of each of its eight bytes. The
    // byte loop below then finishes the ASCII run inside the word that stopped it, and any tail
    // shorter than a word.
    for (std::uint64_t word = 0; ascii + sizeof word <= bytes.size(); ascii += sizeof word) {
      std::memcpy(&word, bytes.data() + ascii, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
    }
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    auto decoded = decode_first(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

namespace {

// Length of the well-formed sequence at the start of `s` (positive), or of
// its maximal ill-formed subpart as a negative number (at least one byte).
long sequence_at(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  long length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;  // range of the second byte
  // 0xC0, 0xC1 and 0xF5 to 0xFF never begin a sequence, so such a byte is an ill-formed subpart on
  // its own.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // Narrowing the second byte's range rejects overlong forms and surrogates at that byte. E0 80
    // 80 gives -1 for E0, then -1 for each 80, so three U+FFFD in all.
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (long k = 1; k < length; ++k) {
    // A truncated sequence at the end counts the bytes present: a lone E2 82 gives -2, so one
    // U+FFFD.
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
    // After the second byte, every continuation byte has the plain range 80..BF. E2 82 41 gives
    // -2, so "A" survives after a single U+FFFD.
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const long n = sequence_at(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

void make_valid_utf8(std::string& text) {
  // Text that is already valid keeps its buffer; only broken text is rebuilt.
  if (!is_valid_utf8(text)) text = lossy_utf8(text);
}

std::string_view trim_whitespace(std::string_view text) {
  for (;;) {
    // decode_first gives nullopt on empty or ill-formed input, so trimming stops at the end of the
    // text or at the first bad byte.
    auto decoded = decode_first(text);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
  return text;
}

namespace {

std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // do-while, so a value of 0 still produces "0".
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto decoded = decode_first(text);
    if (!decoded) {
      // Each byte of an ill-formed run is escaped on its own: FF 41 reads \x{ff}A.
      out += "\\x{" + hex(static_cast<std::uint8_t>(text.front())) + "}";
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = decoded->code_point;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{" + hex(static_cast<std::uint32_t>(cp)) + "}";
        } else {
          // Everything else is copied as its original bytes.
          out.append(text.substr(0, decoded->length));
        }
    }
    text.remove_prefix(decoded->length);
  }
  out += '"';
  return out;
}

}  // namespace korvel_common::text
