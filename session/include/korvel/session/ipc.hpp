#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel_session::ipc {

// What the runtime may know of the session. It carries the derived user key
// instead of the record's raw "userKey", and no record version.
struct SessionReadView {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> org_id;
  std::string user_key;
  std::vector<std::string> scopes;
  std::string updated_by;
  std::int64_t expires_at = 0;
  std::int64_t updated_at = 0;
  bool logged_out = false;

  // The view of a user who signed out: empty texts, "logout" as the writer.
  static SessionReadView logged_out_view();
};

// The view of the session record when one can be read. Only when none can be
// read does the logout marker count: beside it the user is signed out,
// without it there is no session at all (none).
std::optional<SessionReadView> read_session_credential();

}  // namespace korvel_session::ipc
