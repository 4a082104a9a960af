#include "korvel/site_config/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "korvel/common/log.hpp"

namespace korvel_site_config {
namespace {

struct ThreadJob {
  ContextBuild build;
  std::optional<std::expected<ApplicationContext, std::string>> result;
};

std::string build_failure(std::string_view reason) {
  return std::string(kContextBuildFailure) + ": " + std::string(reason);
}

void* run_job(void* data) {
  // Named after its role before the build starts (the kernel keeps 15
  // characters): named from the creating thread, it could run unnamed first.
  pthread_setname_np(pthread_self(), "gen-app-context");
  auto* job = static_cast<ThreadJob*>(data);
  // An exception must not leave the thread: it would end the process with
  // an abort instead of the start-up failure.
  try {
    auto built = job->build();
    if (built) {
      job->result.emplace(std::move(*built));
    } else {
      job->result.emplace(std::unexpected(build_failure(built.error())));
    }
  } catch (const std::exception& e) {
    job->result.emplace(std::unexpected(build_failure(e.what())));
  } catch (...) {
    job->result.emplace(std::unexpected(build_failure("unknown exception")));
  }
  return nullptr;
}

std::string system_error_text(int code) {
  char buffer[256] = {};
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::expected<ApplicationContext, std::string> build_on_context_thread(ContextBuild build) {
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(kContextThreadFailure) + ": " + system_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(build_failure("the thread ended without a result"));
  return std::move(*job.result);
}

std::expected<ApplicationContext, std::string> build_context_on_thread(AssetBundle bundle) {
  return build_on_context_thread(
      [bundle = std::move(bundle)]() mutable { return build_application_context(std::move(bundle)); });
}

std::string app_build_failure_line(std::string_view debug_text) {
  return std::string(kAppBuildFailure) + ": " + std::string(debug_text);
}

void exit_startup_failure(std::string_view line) {
  korvel_common::log::line(line);
  // Nothing of the half-built start-up may run its exit handlers.
  std::_Exit(kStartupFailureStatus);
}

}  // namespace korvel_site_config
