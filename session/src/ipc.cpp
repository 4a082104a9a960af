#include "korvel/session/ipc.hpp"

#include <filesystem>
#include <system_error>

#include "korvel/session/session.hpp"
#include "korvel/session/store.hpp"

namespace korvel_session::ipc {
namespace {

SessionReadView view_of(Session&& session) {
  SessionReadView view;
  view.user_key = user_key_of(session);
  view.access_token = std::move(session.access_token);
  view.refresh_token = std::move(session.refresh_token);
  view.id_token = std::move(session.id_token);
  view.org_id = std::move(session.org_id);
  view.scopes = std::move(session.scopes);
  view.updated_by = std::move(session.updated_by);
  view.expires_at = session.expires_at;
  view.updated_at = session.updated_at;
  view.logged_out = false;
  return view;
}

// Any kind of entry counts; a query that fails counts as no marker.
bool logout_marker_exists() {
  std::error_code ec;
  return std::filesystem::exists(runtime_dir() / kLogoutMarkerName, ec) && !ec;
}

}  // namespace

SessionReadView SessionReadView::logged_out_view() {
  SessionReadView view;
  view.updated_by = "logout";
  view.logged_out = true;
  return view;
}

std::optional<SessionReadView> read_session_credential() {
  // A readable record wins over a marker the launcher may not have removed yet.
  if (auto session = store::read()) return view_of(std::move(*session));
  if (logout_marker_exists()) return SessionReadView::logged_out_view();
  return std::nullopt;
}

}  // namespace korvel_session::ipc
