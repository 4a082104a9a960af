#pragma once

// The page and its files, carried inside the program as Brotli streams in
// constant tables (generated at build time from frontend/), and the rule by
// which the shell's asset scheme answers a request from them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/site_config/asset_index.hpp"

namespace korvel_site_config {

// One file of the bundle: its key (an absolute path such as "/index.html")
// and its bytes as one Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> payload;
};

enum class ScriptHashKind { Script };

// "'sha256-<base64>'", the form a content security policy takes a hash
// source in. Nothing is served with a policy; the hashes are kept so that one
// can be configured without rebuilding the bundle.
struct ScriptHash {
  ScriptHashKind kind;
  std::string_view text;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};

// The perfect-hash index over `files`: entry i of the file table sits in
// slot i.
struct AssetIndex {
  std::uint64_t hash_key;
  std::span<const asset_index::Displacement> displacements;
};

// Refers to constant tables; copying it copies four views, never the data.
class AssetBundle {
 public:
  AssetBundle(AssetIndex index, std::span<const AssetEntry> files,
              std::span<const ScriptHash> global_script_hashes,
              std::span<const PageScriptHashes> per_page_script_hashes) noexcept
      : index_(index), files_(files), global_script_hashes_(global_script_hashes),
        per_page_script_hashes_(per_page_script_hashes) {}

  // Called by the shell when the application is built; the tables need no
  // preparation.
  void setup() const noexcept {}

  // The file's bytes, decompressed anew, or nothing for a key that is not in
  // the bundle (exact, case-sensitive match) or whose payload does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry once, key and stored (compressed) bytes, in table order.
  std::span<const AssetEntry> iterate() const noexcept { return files_; }

  // The global hashes followed by those of the page `key`.
  std::vector<ScriptHash> script_hashes(std::string_view key) const;

 private:
  const AssetEntry* find(std::string_view key) const noexcept;

  AssetIndex index_;
  std::span<const AssetEntry> files_;
  std::span<const ScriptHash> global_script_hashes_;
  std::span<const PageScriptHashes> per_page_script_hashes_;
};

// Decodes one whole Brotli stream through 4 KiB buffers. Nothing for a
// corrupt stream, a stream cut short, or bytes after the end of the stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// ---- Serving ---------------------------------------------------------------

struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string_view media_type;
  std::string key;  // the bundle key that answered
};

// Not even "/index.html" could be read; the shell answers with its
// asset-not-found error.
struct AssetNotFound {
  std::string path;
};

// Answers the path of a request on the application's scheme (the URL's path,
// without query or fragment). Every path that names no file, such as a route
// of the page, is answered with "/index.html".
std::expected<ServedAsset, AssetNotFound> serve_asset(const AssetBundle& bundle, std::string_view request_path);

// The steps of serve_asset, pure and exposed for tests.

// Removes one trailing "/", percent-decodes (invalid UTF-8 becomes U+FFFD),
// gives "index.html" for an empty path, else removes one leading "/".
std::string normalise_request_path(std::string_view request_path);

// "/p", "/p.html", "/p/index.html", "/index.html", in the order they are tried.
std::vector<std::string> candidate_keys(std::string_view normalised_path);

// "%XX" becomes the byte 0xXX; a "%" without two hexadecimal digits stays.
// The result is made valid UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The media type the content shows (PNG, JPEG, GIF, WebP, WOFF, WOFF2,
// WebAssembly, an HTML page), or nothing.
std::optional<std::string_view> media_type_from_content(std::span<const std::uint8_t> bytes);

// The media type of the path's extension (ASCII case ignored), or nothing
// for an extension outside the table or no extension.
std::optional<std::string_view> media_type_from_extension(std::string_view path);

// Content first, then the requested path's extension, else "text/html".
std::string_view media_type_for(std::string_view normalised_path, std::span<const std::uint8_t> bytes);

}  // namespace korvel_site_config
