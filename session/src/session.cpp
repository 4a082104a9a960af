#include "korvel/session/session.hpp"

#include <cstdlib>

#include "korvel/common/home.hpp"

namespace korvel_session {

std::filesystem::path runtime_dir() {
  // Taken as given, even when empty: the launcher may point us at the working
  // directory on purpose.
  if (const char* dir = std::getenv("KORVEL_SESSION_RUNTIME_DIR"); dir != nullptr) {
    return std::filesystem::path(dir);
  }
  std::filesystem::path home = korvel_common::home_directory().value_or(".");
  return home / ".korvel" / "runtime";
}

std::string user_key_of(const Session& session) {
  if (session.user_key && !session.user_key->empty()) return *session.user_key;
  if (session.org_id && !session.org_id->empty()) return ":" + *session.org_id;
  return "__legacy__";
}

}  // namespace korvel_session
