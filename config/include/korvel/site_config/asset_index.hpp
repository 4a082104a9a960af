#pragma once

// The exact-match index over the embedded bundle's keys: a perfect hash made
// of one 64-bit hash key and a table of displacement pairs, one pair per
// bucket of about five keys. The bundle generator builds it at build time;
// at run time a lookup is one hash, one table read and one key comparison,
// and nothing is built when the program starts.
//
// The generator and the program must hash identically, so both use the
// functions of this header and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvel_site_config::asset_index {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct KeyHashes {
  std::uint32_t g;   // picks the bucket
  std::uint32_t f1;  // multiplied by the bucket's first displacement
  std::uint32_t f2;  // added to the bucket's second displacement
};

// Keys per bucket on average; a larger figure gives a smaller table and a
// longer search at build time.
inline constexpr std::size_t kKeysPerBucket = 5;

constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr KeyHashes hash(std::string_view key, std::uint64_t hash_key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(hash_key);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t h1 = mix(h);
  const std::uint64_t h2 = mix(h1 ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
          static_cast<std::uint32_t>(h2)};
}

constexpr std::size_t bucket_count(std::size_t keys) noexcept {
  return (keys + kKeysPerBucket - 1) / kKeysPerBucket;
}

// The slot of a key in a table of `slots` entries; unsigned arithmetic wraps
// the same way in the generator and in the program.
constexpr std::size_t slot_of(const KeyHashes& h, Displacement d, std::size_t slots) noexcept {
  const std::uint64_t v = std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2;
  return static_cast<std::size_t>(v % slots);
}

// The only slot where `key` can be, or nothing for an empty table. The caller
// still compares the key stored there: a key outside the set lands on some
// slot too.
constexpr std::optional<std::size_t> candidate_slot(std::string_view key, std::uint64_t hash_key,
                                                    std::span<const Displacement> displacements,
                                                    std::size_t slots) noexcept {
  if (slots == 0 || displacements.empty()) return std::nullopt;
  const KeyHashes h = hash(key, hash_key);
  return slot_of(h, displacements[h.g % displacements.size()], slots);
}

}  // namespace korvel_site_config::asset_index
