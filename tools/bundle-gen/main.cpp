// korvel-bundle-gen: turns the page's directory (frontend/) into a C++ source
// file of constant tables that carries every file as a Brotli stream, indexed
// by a perfect hash, so the program serves its page from memory and builds
// nothing when it starts.
//
//   korvel-bundle-gen <page directory> <output .cpp> <qualified function name>
//
// Files under "assets/" get a content hash of 8 characters in their names
// ("assets/index.js" becomes "/assets/index-AbC_12-x.js") so that a changed
// file never meets a stale copy in a cache; every reference to
// "/assets/<name>" in the page's text files is rewritten to match. A
// reference to an asset that does not exist fails the build.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/site_config/asset_index_builder.hpp"

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string text;
};

struct SourceFile {
  std::string path;  // relative, "/"-separated, e.g. "assets/index.js"
  std::string bytes;
};

struct BundledFile {
  std::string key;  // "/assets/index-AbC_12-x.js"
  std::string bytes;
};

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_text_file(std::string_view path) {
  for (std::string_view ext : {".html", ".css", ".js", ".mjs", ".json", ".svg", ".txt"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure{"cannot read " + p.string()};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<SourceFile> collect(const fs::path& root) {
  std::vector<SourceFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!fs::is_regular_file(status)) throw Failure{rel + ": not a regular file"};
    for (const auto& part : fs::path(rel)) {
      const std::string name = part.string();
      if (name.empty() || name.front() == '.' || !std::ranges::all_of(name, is_name_char)) {
        throw Failure{rel + ": file and directory names must use only A-Z a-z 0-9 . _ - and not start with ."};
      }
    }
    files.push_back({rel, read_file(it->path())});
  }
  if (ec) throw Failure{"cannot list " + root.string() + ": " + ec.message()};
  std::ranges::sort(files, {}, &SourceFile::path);
  if (std::ranges::find(files, std::string("index.html"), &SourceFile::path) == files.end()) {
    throw Failure{root.string() + ": no index.html"};
  }
  return files;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw Failure{"SHA-256 failed"};
  }
  return digest;
}

std::string base64(std::span<const unsigned char> bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// 48 bits of the content's SHA-256 in the URL-safe Base64 alphabet: exactly
// 8 characters of letters, digits, "-" and "_".
std::string content_hash(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return base64(std::span(digest).first(6), true);
}

std::string script_hash(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return "'sha256-" + base64(digest, false) + "'";
}

struct Reference {
  std::size_t at;   // position of the name, just after "/assets/"
  std::string name;
};

// Every "/assets/<name>" in a text that is not the tail of a longer path.
std::vector<Reference> find_references(std::string_view text) {
  constexpr std::string_view prefix = "/assets/";
  std::vector<Reference> refs;
  for (std::size_t p = text.find(prefix); p != std::string_view::npos; p = text.find(prefix, p + 1)) {
    if (p > 0 && (is_name_char(text[p - 1]) || text[p - 1] == '/')) continue;
    std::size_t end = p + prefix.size();
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == p + prefix.size()) continue;  // a bare prefix, e.g. one joined in code
    refs.push_back({p + prefix.size(), std::string(text.substr(p + prefix.size(), end - p - prefix.size()))});
  }
  return refs;
}

std::string rewrite(const SourceFile& file, const std::map<std::string, std::string>& hashed_names) {
  if (!is_text_file(file.path)) return file.bytes;
  std::string out;
  std::size_t copied = 0;
  for (const Reference& ref : find_references(file.bytes)) {
    const auto hashed = hashed_names.find(ref.name);
    if (hashed == hashed_names.end()) throw Failure{file.path + ": refers to /assets/" + ref.name + ", which does not exist"};
    out.append(file.bytes, copied, ref.at - copied);
    out += hashed->second;
    copied = ref.at + ref.name.size();
  }
  out.append(file.bytes, copied);
  return out;
}

// Visits assets so that every asset comes after the assets it refers to: its
// own hash must cover the final names of what it loads.
void order_assets(const std::string& name, const std::map<std::string, const SourceFile*>& assets,
                  std::set<std::string>& done, std::vector<std::string>& path, std::vector<std::string>& order) {
  if (done.contains(name)) return;
  if (std::ranges::find(path, name) != path.end()) {
    std::string cycle;
    for (const auto& n : path) cycle += n + " -> ";
    throw Failure{"assets refer to each other in a cycle: " + cycle + name};
  }
  const auto found = assets.find(name);
  if (found == assets.end()) throw Failure{"refers to /assets/" + name + ", which does not exist"};
  path.push_back(name);
  if (is_text_file(found->second->path)) {
    for (const Reference& ref : find_references(found->second->bytes)) {
      if (!assets.contains(ref.name)) {
        throw Failure{found->second->path + ": refers to /assets/" + ref.name + ", which does not exist"};
      }
      if (ref.name != name) order_assets(ref.name, assets, done, path, order);
    }
  }
  path.pop_back();
  done.insert(name);
  order.push_back(name);
}

std::vector<BundledFile> arrange(const std::vector<SourceFile>& sources) {
  std::map<std::string, const SourceFile*> assets;  // "index.js" -> file
  for (const SourceFile& f : sources) {
    if (!f.path.starts_with("assets/")) continue;
    const std::string name = f.path.substr(7);
    const std::size_t dot = name.rfind('.');
    if (name.find('/') != std::string::npos) throw Failure{f.path + ": assets/ must not hold directories"};
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
      throw Failure{f.path + ": an asset needs a name and an extension"};
    }
    assets.emplace(name, &f);
  }

  std::set<std::string> done;
  std::vector<std::string> path, order;
  for (const auto& [name, file] : assets) order_assets(name, assets, done, path, order);

  std::map<std::string, std::string> hashed_names;
  std::vector<BundledFile> bundled;
  for (const std::string& name : order) {
    std::string bytes = rewrite(*assets.at(name), hashed_names);
    const std::size_t dot = name.rfind('.');
    std::string hashed = name.substr(0, dot) + "-" + content_hash(bytes) + name.substr(dot);
    hashed_names.emplace(name, hashed);
    bundled.push_back({"/assets/" + hashed, std::move(bytes)});
  }
  for (const SourceFile& f : sources) {
    if (!f.path.starts_with("assets/")) bundled.push_back({"/" + f.path, rewrite(f, hashed_names)});
  }
  std::ranges::sort(bundled, {}, &BundledFile::key);
  return bundled;
}

std::string compress(const BundledFile& file) {
  std::string out(BrotliEncoderMaxCompressedSize(file.bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  const BrotliEncoderMode mode = is_text_file(file.key) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, file.bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{file.key + ": Brotli compression failed"};
  }
  out.resize(size);
  // Cheap insurance: a payload that does not give back the file must never
  // reach the program.
  std::string check(file.bytes.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &check_size,
                              reinterpret_cast<std::uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != file.bytes.size() || check != file.bytes) {
    throw Failure{file.key + ": Brotli round trip failed"};
  }
  return out;
}

std::string byte_array(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 5 + bytes.size() / 16 * 3);
  char cell[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out += cell;
    if (i % 20 == 19) out += "\n   ";
  }
  return out;
}

std::string emit(const std::vector<BundledFile>& files, std::string_view qualified_function) {
  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  const auto index = korvel_site_config::asset_index::build(keys);
  if (!index) throw Failure{"cannot build the perfect-hash index"};

  std::string ns, function(qualified_function);
  if (const std::size_t sep = qualified_function.rfind("::"); sep != std::string_view::npos) {
    ns = std::string(qualified_function.substr(0, sep));
    function = std::string(qualified_function.substr(sep + 2));
  }

  std::ostringstream out;
  out << "// Generated by korvel-bundle-gen; do not edit.\n"
         "#include <array>\n#include <cstdint>\n\n"
         "#include \"korvel/site_config/asset_bundle.hpp\"\n\n"
         "namespace {\n\n"
         "using korvel_site_config::AssetEntry;\n"
         "using korvel_site_config::ScriptHash;\n"
         "using korvel_site_config::ScriptHashKind;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << " (" << files[i].bytes.size() << " bytes)\n"
        << "constexpr std::uint8_t kPayload" << i << "[] = {\n   " << byte_array(compress(files[i])) << "\n};\n";
  }
  out << "\n// In slot order of the index.\nconstexpr std::array<AssetEntry, " << files.size() << "> kFiles{{\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = index->slot_to_key[slot];
    out << "    {\"" << files[i].key << "\", kPayload" << i << "},\n";
  }
  out << "}};\n\nconstexpr std::array<korvel_site_config::asset_index::Displacement, " << index->displacements.size()
      << "> kDisplacements{{\n";
  for (const auto& d : index->displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    if (is_script(f.key)) hashes.push_back(script_hash(f.bytes));
  }
  out << "}};\n\nconstexpr std::array<ScriptHash, " << hashes.size() << "> kScriptHashes{{\n";
  for (const auto& h : hashes) out << "    {ScriptHashKind::Script, \"" << h << "\"},\n";
  out << "}};\n\n}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "korvel_site_config::AssetBundle " << function << "() noexcept {\n"
      << "  return korvel_site_config::AssetBundle(\n"
      << "      korvel_site_config::AssetIndex{0x" << std::hex << index->hash_key << std::dec
      << "ULL, kDisplacements}, kFiles, kScriptHashes, {});\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

void write_if_changed(const fs::path& target, const std::string& content) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    if (read_file(target) == content) return;
  }
  fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw Failure{"cannot write " + temp.string()};
  }
  fs::rename(temp, target, ec);
  if (ec) throw Failure{"cannot rename " + temp.string() + ": " + ec.message()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: korvel-bundle-gen <page directory> <output .cpp> <qualified function name>\n";
    return 2;
  }
  try {
    const auto sources = collect(argv[1]);
    const auto files = arrange(sources);
    write_if_changed(argv[2], emit(files, argv[3]));
  } catch (const Failure& f) {
    std::cerr << "korvel-bundle-gen: " << f.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "korvel-bundle-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
