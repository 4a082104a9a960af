/*
 * Gives the shared runtime record its behaviour: status words, endpoint JSON for spawned and
 * attached runtimes, the watch over a spawned gateway, and stopping that gateway. A spawned child
 * is moved into WatchedChild, whose waiter thread alone waits on it until stop_watching joins that
 * thread. Status readers call spawned_end, which reads the stored exit status under the watch's
 * mutex and never probes the process. kill_openclaw must end the watch before signalling, so that
 * only its own wait reaps the child.
 */
#include "korvel/site_app/openclaw/runtime_state.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <system_error>

#include "korvel/common/log.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/paths.hpp"

namespace korvel_site_app_lib::openclaw::runtime_state {

std::string_view status_word(OpenclawStatus status) {
  switch (status) {
    case OpenclawStatus::Idle: return "idle";
    case OpenclawStatus::Downloading: return "downloading";
    case OpenclawStatus::Installing: return "installing";
    case OpenclawStatus::Spawning: return "spawning";
    case OpenclawStatus::Running: return "running";
    case OpenclawStatus::Failed: return "failed";
  }
  // Reached only by a value outside the six enumerators, such as one made by a cast; it reads as
  // idle.
  return "idle";
}

// Idle and Failed are the only states a new start for the bound key proceeds from.
bool is_busy(OpenclawStatus status) {
  return status == OpenclawStatus::Downloading || status == OpenclawStatus::Installing ||
         status == OpenclawStatus::Spawning || status == OpenclawStatus::Running;
}

nlohmann::ordered_json OpenclawEndpoint::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["base_url"] = base_url;
  out["ws_url"] = ws_url;
  out["token"] = token;
  out["version"] = version;
  return out;
}

OpenclawEndpoint OpenclawHandle::endpoint() const {
  const std::string digits = std::to_string(port);
  return OpenclawEndpoint{"http://127.0.0.1:" + digits, "ws://127.0.0.1:" + digits, token, version};
}

OpenclawEndpoint OpenclawRuntime::endpoint() const {
  if (const auto* attached = std::get_if<Attached>(&value)) {
    const auto& e = attached->endpoint;
    // Copied field by field from the runtime library's endpoint type.
    return OpenclawEndpoint{e.base_url, e.ws_url, e.token, e.version};
  }
  return std::get<Local>(value).handle.endpoint();
}

const std::string& OpenclawRuntime::version() const {
  if (const auto* attached = std::get_if<Attached>(&value)) return attached->endpoint.version;
  return std::get<Local>(value).handle.version;
}

// pid_ is declared before shared_, so the id is read before the child is moved into Shared.
WatchedChild::WatchedChild(korvel_process::Child child)
    : pid_(child.id()), shared_(std::make_shared<Shared>(std::move(child))) {
  // The lambda holds its own reference to Shared and a copy of the id for its log lines.
  waiter_ = std::jthread([shared = shared_, pid = pid_](std::stop_token stop) {
    auto status = shared->child.wait(stop);
    if (!status) {
      // An abandoned() error returns silently; any other failure is logged, and ended stays empty
      // either way.
      if (!status.error().abandoned()) {
        korvel_common::log::line("[openclaw] gateway (pid=" + std::to_string(pid) +
                                 ") cannot be waited for: " + status.error().text());
      }
      return;
    }
    {
      // Written under the mutex so that ended() on another thread never reads it half-set.
      std::lock_guard lock(shared->mutex);
      shared->ended = *status;
    }
    korvel_common::log::line("[openclaw] gateway (pid=" + std::to_string(pid) + ") ended: " + status->text());
  });
}

std::optional<korvel_process::ExitStatus> WatchedChild::ended() const {
  // A moved-from watch has no Shared and reports none.
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

std::optional<korvel_process::ExitStatus> WatchedChild::stop_watching() {
  // Not joinable after an earlier stop_watching or a move, so a second call only reads the result.
  if (waiter_.joinable()) {
    waiter_.request_stop();
    waiter_.join();
  }
  // Read after the join, so an end the waiter recorded before stopping is still returned.
  return ended();
}

korvel_process::Child& WatchedChild::child() { return shared_->child; }

bool spawned_and_ended(const OpenclawRuntime& runtime) { return spawned_end(runtime).has_value(); }

std::optional<korvel_process::ExitStatus> spawned_end(const OpenclawRuntime& runtime) {
  const auto* local = std::get_if<OpenclawRuntime::Local>(&runtime.value);
  // An attached runtime was not spawned here, so nothing about its end is known.
  if (local == nullptr) return std::nullopt;
  return local->handle.child.ended();
}

std::expected<std::filesystem::path, korvel_common::IoError> korvel_runtime_dir() {
  return korvel_openclaw_runtime::paths::korvel_runtime_dir();
}

}  // namespace korvel_site_app_lib::openclaw::runtime_state

namespace korvel_site_app_lib::openclaw::shutdown {

void kill_openclaw(runtime_state::OpenclawHandle& handle, std::stop_token stop) {
  // From here on only this stop reaps the child, so an unreaped gateway
  // keeps its id, and with it its group's, until the wait below.
  const bool reaped = handle.child.stop_watching().has_value();
  // Group 0 would be our own group and 1 every process we may signal; a
  // handle never names those, but a signal to them must not be possible.
  const bool signallable = !reaped && handle.pid > 1 && handle.pid <= static_cast<std::uint32_t>(INT32_MAX);
  // Used only when signallable, where the value is known to fit in a pid_t.
  const pid_t group = static_cast<pid_t>(handle.pid);
  if (signallable) {
    (void)::kill(-group, SIGTERM);
    korvel_common::sleep_for(std::chrono::milliseconds(500), stop);
    (void)::kill(-group, SIGKILL);
  }
  (void)handle.child.child().wait();

  auto dir = runtime_state::korvel_runtime_dir();
  // Without a home directory the port and token files are left in place.
  if (!dir) return;
  std::error_code ignored;
  // Errors are ignored; a file that is already gone is fine.
  std::filesystem::remove(*dir / "openclaw.port", ignored);
  std::filesystem::remove(*dir / "openclaw.token", ignored);
}

}  // namespace korvel_site_app_lib::openclaw::shutdown
