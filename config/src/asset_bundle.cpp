/*
 * Stores a site's files as Brotli-compressed payloads and answers web requests from them. A
 * request path is stripped of one trailing slash, percent-decoded into valid UTF-8 and expanded
 * into four candidate keys. Each key is looked up through the bundle's slot index and decompressed
 * until one succeeds. The media type then comes from the decompressed bytes, then from the path's
 * extension, and otherwise defaults to HTML. Script hashes are collected as a global list plus the
 * entries for one page.
 */
#include "korvel/site_config/asset_bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

namespace korvel_site_config {

namespace {

constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
  // Lets unique_ptr free the decoder on every return path, including the early nullopt returns and
  // exceptions thrown while the vector grows.
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // A failed creation is treated as out-of-memory and throws; nullopt is kept for damaged
  // payloads.
  if (!decoder) throw std::bad_alloc();

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kBufferSize> out_buffer;
  std::size_t consumed = 0;
  const std::uint8_t* next_in = nullptr;
  std::size_t avail_in = 0;
  // Each pass refills the input window only once the previous one is used up, then drains up to 4
  // KiB of output. A 10,000-byte payload is fed as windows of 4096, 4096 and 1808 bytes.
  for (;;) {
    // The payload already lies in memory, so the input "buffer" is the next
    // window of at most 4 KiB of it rather than a copy.
    if (avail_in == 0 && consumed < stream.size()) {
      const std::size_t chunk = std::min(kBufferSize, stream.size() - consumed);
      next_in = stream.data() + consumed;
      avail_in = chunk;
      consumed += chunk;
    }
    std::uint8_t* next_out = out_buffer.data();
    std::size_t avail_out = out_buffer.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // next_out has moved past the bytes written, so this appends exactly what this call produced,
    // even when the call ends in an error.
    out.insert(out.end(), out_buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Brotli has no checksum; bytes after the end of the stream are the
        // one sign of a damaged payload that we can still see.
        if (avail_in != 0 || consumed != stream.size()) return std::nullopt;
        return out;
      // Otherwise the loop goes round to hand the decoder the next window.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // A stream cut short asks for more input for ever.
        if (avail_in == 0 && consumed == stream.size()) return std::nullopt;
        break;
      // The output buffer was full; looping gives a fresh one while the unread input stays in
      // next_in.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

const AssetEntry* AssetBundle::find(std::string_view key) const noexcept {
  // The stored key is compared below, so a slot on its own is never taken as a hit.
  const auto slot = asset_index::candidate_slot(key, index_.hash_key, index_.displacements, files_.size());
  if (!slot) return nullptr;
  const AssetEntry& entry = files_[*slot];
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetBundle::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // A key that is present but holds a damaged payload gives nullopt, the same as a missing key.
  return brotli_decompress(entry->payload);
}

std::vector<ScriptHash> AssetBundle::script_hashes(std::string_view key) const {
  // Global hashes come first, then those of every per-page entry whose page equals the key, in
  // table order. An unknown page yields only the global list.
  std::vector<ScriptHash> hashes(global_script_hashes_.begin(), global_script_hashes_.end());
  for (const PageScriptHashes& page : per_page_script_hashes_) {
    if (page.page == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

// ---- Serving ---------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at `i`, or, when it is
// ill-formed, minus the length of its maximal subpart (at least one byte).
long utf8_sequence(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // Narrowing the second byte rejects overlong forms after E0 and F0, UTF-16 surrogates after ED,
  // and code points above U+10FFFF after F4. Later bytes may be any continuation byte.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so the bad part is that
    // single byte.
    return -1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Running off the end, or meeting an out-of-range byte at position k, makes the first k bytes
    // the maximal subpart. For E2 82 41, the 41 fails at k = 2, giving -2.
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -static_cast<long>(k);
  }
  return static_cast<long>(length);
}

struct MediaTypeRow {
  std::string_view extension;
  std::string_view media_type;
};

// Sorted by extension, so the exact-match lookup is a binary search over
// constant data.
constexpr std::array kExtensionTypes{
    MediaTypeRow{"css", "text/css"},
    MediaTypeRow{"gif", "image/gif"},
    MediaTypeRow{"htm", "text/html"},
    MediaTypeRow{"html", "text/html"},
    MediaTypeRow{"ico", "image/x-icon"},
    MediaTypeRow{"jpeg", "image/jpeg"},
    MediaTypeRow{"jpg", "image/jpeg"},
    MediaTypeRow{"js", "text/javascript"},
    MediaTypeRow{"json", "application/json"},
    MediaTypeRow{"mjs", "text/javascript"},
    MediaTypeRow{"png", "image/png"},
    MediaTypeRow{"svg", "image/svg+xml"},
    MediaTypeRow{"txt", "text/plain"},
    MediaTypeRow{"wasm", "application/wasm"},
    MediaTypeRow{"webp", "image/webp"},
    MediaTypeRow{"woff", "font/woff"},
    MediaTypeRow{"woff2", "font/woff2"},
};
// These two checks let media_type_from_extension binary-search the table and trust a lower_bound
// hit to be the only row for that extension.
static_assert(std::ranges::is_sorted(kExtensionTypes, {}, &MediaTypeRow::extension));
static_assert(std::ranges::adjacent_find(kExtensionTypes, {}, &MediaTypeRow::extension) == kExtensionTypes.end());

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) noexcept {
  // Input that is too short simply fails to match, so the sniffers below never read past the end.
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view prefix) noexcept {
  if (bytes.size() < at + prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    // Only the input byte is lowered, so every prefix passed in must already be lower case.
    if (ascii_lower(static_cast<char>(bytes[at + k])) != prefix[k]) return false;
  }
  return true;
}

// "<!doctype html" or "<html" after an optional byte-order mark and white
// space, followed by white space or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t at = starts_with(bytes, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' ||
                               bytes[at] == '\r' || bytes[at] == '\f')) {
    ++at;
  }
  for (std::string_view opener : {std::string_view("<!doctype html"), std::string_view("<html")}) {
    if (!starts_with_ignoring_case(bytes, at, opener)) continue;
    const std::size_t next = at + opener.size();
    // An opener that ends the payload counts, but "<htmlx" does not, because the next byte must be
    // white space or ">".
    if (next == bytes.size()) return true;
    const auto c = bytes[next];
    if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return true;
  }
  return false;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded; any other "%" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // The second pass runs over decoded bytes. "%FF" becomes one replacement character, "%E2%82%AC"
  // stays as the three bytes of one character, and "%E2%82A" becomes a replacement character
  // followed by "A".
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string normalise_request_path(std::string_view request_path) {
  // Only one trailing slash is dropped before decoding, so "/docs/" and "/docs" normalise alike.
  // An empty path or "/" becomes "index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::vector<std::string> candidate_keys(std::string_view normalised_path) {
  std::string key(1, '/');
  key += normalised_path;
  // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html", tried in
  // that order. The last key makes every unmatched path fall back to the root page when the bundle
  // has one.
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::optional<std::string_view> media_type_from_content(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file sit between the two tags, so "WEBP" is checked at offset 8.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with(bytes, "wOFF")) return "font/woff";
  if (starts_with(bytes, "wOF2")) return "font/woff2";
  // The explicit length keeps the leading NUL; built from the literal alone, the view would be
  // empty.
  if (starts_with(bytes, std::string_view("\0asm", 4))) return "application/wasm";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

std::optional<std::string_view> media_type_from_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the last path segment is searched for a dot, so a dot in a directory name is ignored.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  // Lower-casing lets "App.JS" find the "js" row. "archive.tar.gz" looks up only "gz" and finds no
  // row.
  std::ranges::transform(extension, extension.begin(), ascii_lower);
  const auto row = std::ranges::lower_bound(kExtensionTypes, std::string_view(extension), {},
                                            &MediaTypeRow::extension);
  if (row == kExtensionTypes.end() || row->extension != extension) return std::nullopt;
  return row->media_type;
}

std::string_view media_type_for(std::string_view normalised_path, std::span<const std::uint8_t> bytes) {
  // Content wins over the extension, so PNG bytes stored under a .txt name are served as
  // image/png.
  if (auto type = media_type_from_content(bytes)) return *type;
  if (auto type = media_type_from_extension(normalised_path)) return *type;
  return "text/html";
}

std::expected<ServedAsset, AssetNotFound> serve_asset(const AssetBundle& bundle, std::string_view request_path) {
  const std::string path = normalise_request_path(request_path);
  for (std::string& key : candidate_keys(path)) {
    if (auto bytes = bundle.get(key)) {
      // The type is judged from the normalised request path, not the matched key. A request for
      // "docs" answered by "/docs.html" has no extension to go on, so it relies on sniffing or the
      // HTML default.
      const std::string_view type = media_type_for(path, *bytes);
      return ServedAsset{std::move(*bytes), type, std::move(key)};
    }
  }
  return std::unexpected(AssetNotFound{path});
}

}  // namespace korvel_site_config
