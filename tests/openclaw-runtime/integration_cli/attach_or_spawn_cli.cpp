// One coordination in a process of its own, for the test that races two of
// them: prints "spawned <port> <pid>", "attached <port> 0" or "error <text>"
// to the file named by its third argument. A spawned gateway keeps running.
//
// With a fourth argument "die-after-spawn" it writes the gateway child's
// process id to that file the moment the child exists and kills itself with
// SIGKILL there, before anything else happens.
//
// With a fourth argument "no-netlink" it runs as a sandboxed service that may
// not open netlink sockets (the socket call fails with EAFNOSUPPORT), it and
// the gateway it starts.
//
// With a fourth argument "readiness-within=<seconds>" it waits that long for
// the gateway to be ready rather than the tests' usual bound (for a case
// whose gateway never gets ready).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/coordinator.hpp"

namespace {

bool forbid_netlink() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  namespace types = korvel_openclaw_runtime::types;
  types::SpawnOpts opts{"jwt-value", argv[1], std::nullopt, argv[2], std::nullopt};
  korvel_openclaw_runtime::coordinator::CoordinatorTimings timings;
  // As the tests that run this: bounded only against a gateway that never answers.
  timings.spawn.readiness_deadline = std::chrono::seconds(120);
  const std::string mode = argc == 5 ? argv[4] : "";
  if (constexpr std::string_view kWithin = "readiness-within="; mode.starts_with(kWithin)) {
    timings.spawn.readiness_deadline = std::chrono::seconds(std::stoi(mode.substr(kWithin.size())));
  }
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
  if (argc == 5 && std::string(argv[4]) == "no-netlink" && !forbid_netlink()) {
    std::ofstream(argv[3]) << "error cannot forbid netlink sockets";
    return 0;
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
