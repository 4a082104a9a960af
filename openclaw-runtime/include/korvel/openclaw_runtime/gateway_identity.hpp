#pragma once

// Which processes are a gateway our start made in this home: the rule that
// the attach, the clean-up and the stops share before they trust or signal
// a process.
//
// A gateway names itself ("openclaw-gateway") over its whole command line soon
// after it starts, and any program may call itself that, so neither its title
// nor its arguments count. Nor does the program it runs: the install's node
// is also what the user runs by hand, and such a process may take the number
// of a gateway of ours that has ended. What only our start gave it is the
// token "openclaw.token" records: 64 random characters handed on in its
// environment, which the process cannot change and which its helpers inherit.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::gateway_identity {

namespace fs = std::filesystem;

// What our start recorded of the gateway.
struct GatewayMarks {
  // The token "openclaw.token" records, trimmed; none when it cannot be read
  // or is empty: then nothing can be confirmed.
  std::optional<std::string> token;
};

// The marks recorded in `runtime_dir`.
GatewayMarks read_gateway_marks(const fs::path& runtime_dir);
// The same with a token the caller has read already.
GatewayMarks gateway_marks(std::optional<std::string> token);

// What a process cannot rename away, from /proc.
struct GatewayEvidence {
  uid_t owner = 0;                        // real user id
  std::optional<std::string> executable;  // /proc/PID/exe as the kernel gives it
  std::optional<std::string> token;       // OPENCLAW_GATEWAY_TOKEN of its start environment
};

// None when the owner cannot be read (the process is gone, or not ours to
// see). A zombie has no environment left to read, so it carries no token.
std::optional<GatewayEvidence> read_gateway_evidence(pid_t pid);

// A gateway (or a helper it started) of ours: run by `our_uid`, and started
// with the recorded token.
bool is_our_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid);

// For a log line, what was found of a process that is not ours, to follow
// "process <pid>": " of another user (uid 1001)", " (/usr/bin/node), which was
// started without a gateway token", " (...), which was started with another
// gateway token" (another home's gateway, or one this application did not
// start), " (...), and no gateway token is recorded to confirm it by". None
// for a process that is ours.
std::optional<std::string> refusal(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid);

// The processes of the process group `group` (its leader included while it
// runs) that are ours, each held by a pidfd from before it was confirmed, so
// a signal through it can never reach a process that took its number since.
// A group keeps its number while any member lives, so the members of a group
// whose leader has ended are still that gateway's.
std::vector<korvel_process::processes::PinnedProcess> our_processes_of_group(pid_t group, const GatewayMarks& marks);

}  // namespace korvel_openclaw_runtime::gateway_identity
