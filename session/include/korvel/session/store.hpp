#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "korvel/session/session.hpp"

namespace korvel_session::store {

// Reads the whole file as UTF-8 text and decodes it strictly as a session
// record. The error is the I/O error's text or the JSON reader's text.
std::expected<Session, std::string> read_from(const std::filesystem::path& path);

// The record in runtime_dir()/"korvel-session.json"; any failure reads as no
// record. Nothing is cached: every call reads the file anew.
std::optional<Session> read();

}  // namespace korvel_session::store
