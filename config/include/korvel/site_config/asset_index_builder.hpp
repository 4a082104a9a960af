#pragma once

// Builds the perfect-hash index of asset_index.hpp for a set of distinct keys.
// Used by the bundle generator at build time and by tests that make bundles
// of their own; the program itself never builds an index.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/site_config/asset_index.hpp"

namespace korvel_site_config::asset_index {

struct BuiltIndex {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // slot_to_key[s] is the position in the input of the key stored in slot s.
  std::vector<std::size_t> slot_to_key;
};

namespace detail {

inline std::optional<BuiltIndex> try_build(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t buckets = bucket_count(n);
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(hash(keys[i], hash_key));
    members[hashes.back().g % buckets].push_back(i);
  }
  // Fill the crowded buckets first, while the table still has room.
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  BuiltIndex built{hash_key, std::vector<Displacement>(buckets, Displacement{0, 0}),
                   std::vector<std::size_t>(n, n)};
  // try_mark[s] == attempt means slot s is taken by the bucket being placed.
  std::vector<std::uint64_t> try_mark(n, 0);
  std::uint64_t attempt = 0;
  std::vector<std::size_t> placed;
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++attempt;
        placed.clear();
        bool fits = true;
        for (std::size_t key : members[b]) {
          const std::size_t s = slot_of(hashes[key], {d1, d2}, n);
          if (built.slot_to_key[s] != n || try_mark[s] == attempt) {
            fits = false;
            break;
          }
          try_mark[s] = attempt;
          placed.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t i = 0; i < placed.size(); ++i) built.slot_to_key[placed[i]] = members[b][i];
        built.displacements[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  return built;
}

}  // namespace detail

// Deterministic: the same keys always give the same index, so builds are
// reproducible. Gives nothing only for duplicate keys.
inline std::optional<BuiltIndex> build(std::span<const std::string_view> keys) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  if (keys.empty()) return BuiltIndex{};
  std::uint64_t hash_key = 0x6b6f7276656c2d73ULL;
  for (int round = 0; round < 1000; ++round) {
    if (auto built = detail::try_build(keys, hash_key)) return built;
    hash_key = mix(hash_key + 0x9e3779b97f4a7c15ULL);
  }
  return std::nullopt;
}

}  // namespace korvel_site_config::asset_index
