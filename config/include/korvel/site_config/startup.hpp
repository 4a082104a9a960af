#pragma once

// Start-up steps around the application context: it is built on a thread of
// its own with an 8 MiB stack, and a start-up that cannot go on ends the
// process with status 101 and one line on standard error, never with an
// abort.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/site_config/application_context.hpp"

namespace korvel_site_config {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kStartupFailureStatus = 101;

// The texts of the lines a failed start-up writes (each followed by ": " and
// the reason).
inline constexpr std::string_view kContextThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextBuildFailure =
    "the generated application context failed during its creation";
inline constexpr std::string_view kAppBuildFailure = "error while running korvel-site app";

using ContextBuild = std::function<std::expected<ApplicationContext, std::string>()>;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. The
// error is the whole line to report: the thread could not be created, or
// the build failed (an error or an exception of the build alike).
std::expected<ApplicationContext, std::string> build_on_context_thread(ContextBuild build);

// The application's own context, built from the embedded bundle that way.
std::expected<ApplicationContext, std::string> build_context_on_thread(AssetBundle bundle);

// "error while running korvel-site app: <debug text>".
std::string app_build_failure_line(std::string_view debug_text);

// Writes `line` to standard error and ends the process with status 101.
[[noreturn]] void exit_startup_failure(std::string_view line);

}  // namespace korvel_site_config
