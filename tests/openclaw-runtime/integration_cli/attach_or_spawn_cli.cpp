// One coordination in a process of its own, for the test that races two of
// them: prints "spawned <port> <pid>", "attached <port> 0" or "error <text>"
// to the file named by its third argument. A spawned gateway keeps running.
//
// With a fourth argument "die-after-spawn" it writes the gateway child's
// process id to that file the moment the child exists and kills itself with
// SIGKILL there, before anything else happens.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>

#include "korvel/openclaw_runtime/coordinator.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  namespace types = korvel_openclaw_runtime::types;
  types::SpawnOpts opts{"jwt-value", argv[1], std::nullopt, argv[2], std::nullopt};
  korvel_openclaw_runtime::coordinator::CoordinatorTimings timings;
  // As the tests that run this: bounded only against a gateway that never answers.
  timings.spawn.readiness_deadline = std::chrono::seconds(120);
  if (argc == 5 && std::string(argv[4]) == "die-after-spawn") {
    const std::string out_file = argv[3];
    timings.spawn.child_spawned = [out_file](pid_t pid, std::uint16_t) {
      {
        std::ofstream out(out_file);
        out << pid;
      }
      ::raise(SIGKILL);
    };
  }
  auto outcome = korvel_openclaw_runtime::coordinator::attach_or_spawn(opts, {}, timings);
  std::ofstream out(argv[3]);
  if (!outcome) {
    out << "error " << outcome.error().text();
    return 0;
  }
  if (auto* spawned = std::get_if<types::Spawned>(&*outcome)) {
    out << "spawned " << spawned->runtime.port << " " << spawned->runtime.pid;
  } else {
    const auto& endpoint = std::get<types::Attached>(*outcome).endpoint;
    out << "attached " << endpoint.base_url.substr(endpoint.base_url.rfind(':') + 1) << " 0";
  }
  return 0;
}
