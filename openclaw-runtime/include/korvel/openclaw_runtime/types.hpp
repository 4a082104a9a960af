#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel_openclaw_runtime::types {

// One progress report of the runtime acquisition. The front end receives it as
// the payload of "openclaw-download-progress".
struct DownloadProgress {
  std::string phase;  // "manifest", "downloading", "verifying", "extracting" or "done"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> message;

  // {"phase", "downloaded", "total", "message"} in this order; "message" is
  // null when absent.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // to_json() as text. Bytes that are not UTF-8 (a path in a message can hold
  // them) become U+FFFD instead of failing the whole report.
  [[nodiscard]] std::string to_json_text() const;
};

// Receives every report; the acquisition calls it synchronously and never keeps
// it. A callback that cannot deliver a report deals with that itself.
using ProgressCallback = std::function<void(DownloadProgress)>;

}  // namespace korvel_openclaw_runtime::types
