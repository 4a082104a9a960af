#pragma once

// Records the progress reports of the runtime acquisition, for tests that
// compare them with the reports they expect.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/openclaw_runtime/types.hpp"

namespace korvel_test_support {

// One report, comparable and printable.
struct Report {
  std::string phase;
  std::uint64_t downloaded;
  std::uint64_t total;
  std::optional<std::string> message;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.phase << ", " << r.downloaded << ", " << r.total << ", "
            << (r.message ? "\"" + *r.message + "\"" : std::string("null")) << "}";
}

// Hand `callback` to the code under test; every report lands in `reports`.
struct ProgressRecorder {
  std::vector<Report> reports;
  std::optional<korvel_openclaw_runtime::types::ProgressCallback> callback =
      korvel_openclaw_runtime::types::ProgressCallback([this](korvel_openclaw_runtime::types::DownloadProgress p) {
        reports.push_back({p.phase, p.downloaded, p.total, p.message});
      });

  ProgressRecorder() = default;
  // The callback points at this object.
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  // The reports carrying a message (a download's start, skip and end).
  [[nodiscard]] std::vector<Report> with_message() const {
    std::vector<Report> out;
    for (const auto& r : reports) {
      if (r.message) out.push_back(r);
    }
    return out;
  }
  // Every report but the per-64-chunk ones, which depend on how the body
  // happened to arrive.
  [[nodiscard]] std::vector<Report> milestones() const {
    std::vector<Report> out;
    for (const auto& r : reports) {
      if (r.phase != "downloading" || r.message) out.push_back(r);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view phase) const {
    return static_cast<std::size_t>(
        std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.phase == phase; }));
  }
};

}  // namespace korvel_test_support
