/*
 * Builds the JSON objects the shell sends back for sizes, positions and monitors. ordered_json
 * keeps keys in insertion order, so a monitor always reads name, size, position, workArea,
 * scaleFactor.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "korvel/shell/geometry.hpp"

namespace korvel_shell::shapes {

inline nlohmann::ordered_json size(const PhysicalSize& s) {
  return nlohmann::ordered_json{{"width", s.width}, {"height", s.height}};
}
inline nlohmann::ordered_json position(const PhysicalPosition& p) {
  return nlohmann::ordered_json{{"x", p.x}, {"y", p.y}};
}
inline nlohmann::ordered_json monitor(const Monitor& m) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["size"] = size(m.size);
  j["position"] = position(m.position);
  // The work area nests its position before its size, the reverse of the monitor's own order.
  j["workArea"] = nlohmann::ordered_json{{"position", position(m.work_area.position)}, {"size", size(m.work_area.size)}};
  j["scaleFactor"] = m.scale_factor;
  return j;
}

}  // namespace korvel_shell::shapes
