/*
 * Turns download progress into JSON with its keys in a fixed order, with message written as null
 * when absent.
 */
#include "korvel/openclaw_runtime/types.hpp"

namespace korvel_openclaw_runtime::types {

nlohmann::ordered_json DownloadProgress::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = phase;
  out["downloaded"] = downloaded;
  out["total"] = total;
  out["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string DownloadProgress::to_json_text() const {
  // The text is compact. Invalid UTF-8 in the strings is replaced with U+FFFD rather than making
  // dump throw.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvel_openclaw_runtime::types
