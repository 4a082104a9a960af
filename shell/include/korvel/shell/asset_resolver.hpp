#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_shell {

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// Answers requests on the application's own scheme. `path` is the request
// URL's path exactly as the page asked for it (starting with "/", still
// percent-encoded, without query or fragment). Nothing means not found; the
// shell then fails the request. Called on worker threads, possibly several at
// once.
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  virtual std::optional<Asset> resolve(std::string_view path) const = 0;
};

}  // namespace korvel_shell
