#include "korvel/session/store.hpp"

#include "korvel/common/files.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/common/text.hpp"

namespace korvel_session::store {

std::expected<Session, std::string> read_from(const std::filesystem::path& path) {
  auto bytes = korvel_common::files::read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error().text());
  // The file is read as text: bytes that are not UTF-8 are an I/O failure,
  // whether or not the JSON reader would have noticed them.
  if (!korvel_common::text::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  auto session = korvel_common::json_record::decode<Session>(*bytes);
  if (!session) return std::unexpected(session.error().text());
  return std::move(*session);
}

std::optional<Session> read() {
  auto session = read_from(runtime_dir() / kSessionFileName);
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace korvel_session::store
