#pragma once

// Bundles made inside a test from chosen keys and payloads, for cases the
// generator never produces (damaged payloads, per-page script hashes).

#include <brotli/encode.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/site_config/asset_bundle.hpp"
#include "korvel/site_config/asset_index_builder.hpp"

namespace korvel_test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline std::vector<std::uint8_t> brotli(std::string_view text, int quality = 5) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

class OwnedBundle {
 public:
  // Each file is {key, payload as stored}.
  explicit OwnedBundle(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files,
                       std::vector<std::string> global_hashes = {},
                       std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes = {})
      : files_(std::move(files)), global_texts_(std::move(global_hashes)), page_texts_(std::move(page_hashes)) {
    std::vector<std::string_view> keys;
    for (const auto& f : files_) keys.push_back(f.first);
    auto index = korvel_site_config::asset_index::build(keys);
    if (!index) throw std::runtime_error("duplicate keys");
    hash_key_ = index->hash_key;
    displacements_ = index->displacements;
    for (std::size_t slot = 0; slot < files_.size(); ++slot) {
      const auto& f = files_[index->slot_to_key[slot]];
      entries_.push_back({f.first, f.second});
    }
    for (const auto& t : global_texts_) global_.push_back({korvel_site_config::ScriptHashKind::Script, t});
    for (const auto& [page, texts] : page_texts_) {
      auto& list = page_lists_.emplace_back();
      for (const auto& t : texts) list.push_back({korvel_site_config::ScriptHashKind::Script, t});
    }
    for (std::size_t i = 0; i < page_texts_.size(); ++i) pages_.push_back({page_texts_[i].first, page_lists_[i]});
  }

  OwnedBundle(const OwnedBundle&) = delete;
  OwnedBundle& operator=(const OwnedBundle&) = delete;

  korvel_site_config::AssetBundle bundle() const {
    return korvel_site_config::AssetBundle({hash_key_, displacements_}, entries_, global_, pages_);
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_;
  std::vector<std::string> global_texts_;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_texts_;
  std::uint64_t hash_key_ = 0;
  std::vector<korvel_site_config::asset_index::Displacement> displacements_;
  std::vector<korvel_site_config::AssetEntry> entries_;
  std::vector<korvel_site_config::ScriptHash> global_;
  std::vector<std::vector<korvel_site_config::ScriptHash>> page_lists_;
  std::vector<korvel_site_config::PageScriptHashes> pages_;
};

}  // namespace korvel_test

namespace korvel_test {
korvel_site_config::AssetBundle fixture_bundle() noexcept;
}
