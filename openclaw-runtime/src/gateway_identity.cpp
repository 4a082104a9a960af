/*
 * Decides whether a process is this user's gateway. It compares the process's real uid and its
 * OPENCLAW_GATEWAY_TOKEN environment value with the token recorded in the runtime directory. Marks
 * come from that token, and evidence comes from a running process. `is_our_gateway` judges the two
 * together, and `refusal` words why a process fails that test. `our_processes_of_group` applies
 * the same test to each member of a process group, keeping pidfd-pinned handles of those that
 * pass.
 */
#include "korvel/openclaw_runtime/gateway_identity.hpp"

#include <unistd.h>

#include "korvel/common/files.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::gateway_identity {

namespace processes = korvel_process::processes;

GatewayMarks gateway_marks(std::optional<std::string> token) {
  GatewayMarks marks;
  // An empty token counts as no token, so a blank token file confirms no process at all.
  if (token && !token->empty()) marks.token = std::move(token);
  return marks;
}

GatewayMarks read_gateway_marks(const fs::path& runtime_dir) {
  return gateway_marks(korvel_common::files::read_trimmed_text(runtime_dir / singleton::kTokenFile));
}

std::optional<GatewayEvidence> read_gateway_evidence(pid_t pid) {
  // Without a readable owner there is no evidence. The executable and the token may each be absent
  // independently.
  auto owner = processes::real_uid(pid);
  if (!owner) return std::nullopt;
  return GatewayEvidence{*owner, processes::executable(pid),
                         processes::environment_value(pid, "OPENCLAW_GATEWAY_TOKEN")};
}

bool is_our_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid) {
  // Both the owner and the token must match, and a recorded token must exist. A process started
  // with no token has an empty optional, which never equals a recorded one.
  return process.owner == our_uid && marks.token && process.token == marks.token;
}

// The checks run in a fixed order: another user's process is named by uid first. After that come a
// missing recorded token, a process without a token, and finally a token mismatch.
std::optional<std::string> refusal(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid) {
  if (is_our_gateway(process, marks, our_uid)) return std::nullopt;
  if (process.owner != our_uid) return " of another user (uid " + std::to_string(process.owner) + ")";
  const std::string runs = " (" + process.executable.value_or("program not visible") + ")";
  if (!marks.token) return runs + ", and no gateway token is recorded to confirm it by";
  if (!process.token) return runs + ", which was started without a gateway token";
  return runs + ", which was started with another gateway token";
}

std::vector<processes::PinnedProcess> our_processes_of_group(pid_t group, const GatewayMarks& marks) {
  std::vector<processes::PinnedProcess> ours;
  // Groups 0 and 1 and negative values are refused, and with no recorded token nothing could be
  // confirmed, so the result is empty.
  if (group <= 1 || !marks.token) return ours;
  const uid_t uid = ::getuid();
  for (pid_t pid : processes::group_members(group)) {
    // Pinned before it is looked at: whatever the evidence then says is of
    // the process the pidfd holds, or of a newcomer the pidfd never reaches.
    auto pinned = processes::PinnedProcess::pin(pid);
    if (!pinned) continue;
    auto evidence = read_gateway_evidence(pid);
    // `getpgid` is checked after pinning, so a process that left the group between listing and
    // pinning is not kept.
    if (evidence && is_our_gateway(*evidence, marks, uid) && ::getpgid(pid) == group) {
      ours.push_back(std::move(*pinned));
    }
  }
  return ours;
}

}  // namespace korvel_openclaw_runtime::gateway_identity
