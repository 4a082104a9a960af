#pragma once

#include <string>
#include <vector>

#include "korvel/shell/app.hpp"

namespace korvel_shell::plugins {

// Arguments a later launch forwarded: URLs of the application's schemes
// among them become the current deep links and are announced.
void deep_link_forwarded(App& app, const std::vector<std::string>& args);

// The URLs among `args` whose scheme (any case) is one of `schemes`; a text
// that is no URL by the URL Standard is left out.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace korvel_shell::plugins
