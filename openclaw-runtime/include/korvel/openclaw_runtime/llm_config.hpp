#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::llm_config {

// The enterprise's default model, taken exactly as the back end names it.
struct EnterpriseDefaultLlm {
  std::string provider;
  std::string model;
};

// Asks the back end for the enterprise's default model (5 s for the whole
// exchange). Never fails: every problem is logged and gives none, and the
// runtime then keeps its own default. `stop` abandons the request at once.
std::optional<EnterpriseDefaultLlm> fetch_enterprise_default_llm(
    std::string_view core_base_url, std::string_view jwt, std::stop_token stop,
    std::chrono::milliseconds timeout = requests::kDefaultModelTimeout);

}  // namespace korvel_openclaw_runtime::llm_config
