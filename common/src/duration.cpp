/*
 * Formats a duration in the largest unit it reaches (seconds, milliseconds, microseconds, else
 * nanoseconds), with the remainder as a decimal fraction whose trailing zeros are dropped;
 * negative durations read as zero, so they print "0ns".
 */
#include "korvel/common/duration.hpp"

#include <cstdint>

namespace korvel_common {
namespace {

std::string whole_and_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit_ns,
                               const char* suffix) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    // Fixed width of the unit's sub-division, then drop trailing zeros.
    std::string digits = std::to_string(fraction);
    // A unit of 10^k ns has k fraction digits. For 1'005'000 ns the unit is 1'000'000, so width is
    // 6; fraction 5000 is padded to "005000", trimmed to "005", and the result is "1.005ms".
    std::size_t width = std::to_string(unit_ns).size() - 1;
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string compact_duration(std::chrono::nanoseconds d) {
  // Clamping before the unsigned cast keeps a negative count from turning into a huge value.
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000ULL) return whole_and_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 1'000'000'000ULL, "s");
  if (ns >= 1'000'000ULL) return whole_and_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 1'000'000ULL, "ms");
  if (ns >= 1'000ULL) return whole_and_fraction(ns / 1'000ULL, ns % 1'000ULL, 1'000ULL, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace korvel_common
