#pragma once

#include <string>

namespace korvel_openclaw_runtime::llm_config {

// The enterprise's default model, taken exactly as the back end names it.
struct EnterpriseDefaultLlm {
  std::string provider;
  std::string model;
};

}  // namespace korvel_openclaw_runtime::llm_config
