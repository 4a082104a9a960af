#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/json_record.hpp"

namespace korvel_session {

// The signed-in desktop session as the launcher writes it to
// "korvel-session.json". This program only ever reads it.
struct Session {
  std::uint32_t version = 0;  // read, not used further
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;  // as the launcher wrote it; not interpreted
  std::optional<std::string> org_id;
  std::optional<std::string> user_key;  // the key the launcher assigned; see user_key_of
  std::vector<std::string> scopes;
  std::int64_t updated_at = 0;  // as the launcher wrote it; not interpreted
  std::string updated_by;
};

inline constexpr const char* kSessionFileName = "korvel-session.json";
inline constexpr const char* kLogoutMarkerName = "korvel-session.logout";

// The directory holding the session file and the logout marker:
//   KORVEL_SESSION_RUNTIME_DIR whenever it is set, unchanged (empty means the
//   working directory); else <home>/.korvel/runtime; else ./.korvel/runtime.
// Never fails, so a process without a home directory still sees a session.
std::filesystem::path runtime_dir();

// The key that identifies the session's user: "userKey" when present and not
// empty, else ":" + "orgId" when that is present and not empty, else
// "__legacy__".
std::string user_key_of(const Session& session);

}  // namespace korvel_session

namespace korvel_common::json_record {
// Declared in the order the launcher documents the keys; among several missing
// required keys the first one in this order is named.
template <>
struct RecordSpec<korvel_session::Session> {
  using S = korvel_session::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(
      required("version", &S::version), required("accessToken", &S::access_token),
      required("refreshToken", &S::refresh_token), optional("idToken", &S::id_token),
      required("expiresAt", &S::expires_at), optional("orgId", &S::org_id),
      optional("userKey", &S::user_key), defaulted("scopes", &S::scopes),
      required("updatedAt", &S::updated_at), required("updatedBy", &S::updated_by));
};
}  // namespace korvel_common::json_record
