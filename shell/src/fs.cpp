// The file-system plugin: exists, read_dir, read_text_file and stat, inside
// the scope the permission table gives "fs".

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "args.hpp"
#include "fs_beneath.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/home.hpp"
#include "korvel/common/text.hpp"
#include "korvel/shell/dirs.hpp"
#include "korvel/shell/fs_scope.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/shell/tasks.hpp"

namespace korvel_shell::fs_scope {
namespace stdfs = std::filesystem;

namespace {

bool match_here(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p.starts_with("**")) {
    std::string_view rest = p.substr(2);
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (match_here(rest, s.substr(i))) return true;
    return false;
  }
  if (p[0] == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (match_here(p.substr(1), s.substr(i))) return true;
      // Trying the position of a '/' and then stopping lets '*' end just before a separator but
      // never cross it.
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '?') return s[0] != '/' && match_here(p.substr(1), s.substr(1));
  return p[0] == s[0] && match_here(p.substr(1), s.substr(1));
}

// The part of the pattern before its first wildcard, cut at a separator.
std::string literal_prefix(const std::string& pattern) {
  std::size_t wild = pattern.find_first_of("*?[");
  if (wild == std::string::npos) return pattern;
  std::size_t slash = pattern.rfind('/', wild);
  return slash == std::string::npos ? std::string() : pattern.substr(0, slash);
}

}  // namespace

bool glob_path_match(std::string_view pattern, std::string_view path) {
  if (match_here(pattern, path)) return true;
  if (pattern.ends_with("/**")) {
    std::string_view base = pattern.substr(0, pattern.size() - 3);
    return match_here(base, path);
  }
  return false;
}

Result<std::string> expand(std::string_view pattern, std::string_view identifier) {
  if (!pattern.starts_with("$")) return std::string(pattern);
  std::size_t end = pattern.find('/');
  std::string_view var = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
  using B = dirs::BaseDirectory;
  static const std::pair<std::string_view, B> vars[] = {
      {"HOME", B::Home},           {"APPDATA", B::AppData},     {"APPCONFIG", B::AppConfig},
      {"APPLOCALDATA", B::AppLocalData}, {"APPCACHE", B::AppCache}, {"APPLOG", B::AppLog},
      {"TEMP", B::Temp},           {"DATA", B::Data},           {"LOCALDATA", B::LocalData},
      {"CONFIG", B::Config},       {"CACHE", B::Cache},         {"DOCUMENT", B::Document},
      {"DOWNLOAD", B::Download},   {"DESKTOP", B::Desktop},     {"RESOURCE", B::Resource},
  };
  for (const auto& [name, kind] : vars) {
    if (name != var) continue;
    auto base = dirs::resolve(kind, identifier);
    if (!base) return std::unexpected(base.error());
    return base->string() + std::string(rest);
  }
  return fail("unknown variable in scope pattern `" + std::string(pattern) + "`");
}

// Walks up until an entry exists (symlink_status, so a dangling link still counts), canonicalises
// that part and appends the missing tail. If /a/link points to /b, "/a/link/new/file" with new
// absent gives "/b/new/file".
stdfs::path resolve_links(const stdfs::path& path) {
  // Find the longest prefix that exists and let the kernel resolve it.
  stdfs::path existing = path;
  stdfs::path rest;
  std::error_code ec;
  while (!existing.empty() && existing != existing.root_path()) {
    if (stdfs::symlink_status(existing, ec).type() != stdfs::file_type::not_found && !ec) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  stdfs::path resolved = stdfs::canonical(existing, ec);
  if (ec) return path;  // e.g. a link loop: the caller's check then fails on the lexical form alone
  return rest.empty() ? resolved : (resolved / rest).lexically_normal();
}

Scope::Pattern Scope::make(std::string expanded) {
  std::string lexical = stdfs::path(expanded).lexically_normal().string();
  std::string prefix = literal_prefix(lexical);
  std::string resolved = lexical;
  std::string resolved_prefix = prefix;
  if (!prefix.empty()) {
    resolved_prefix = resolve_links(stdfs::path(prefix)).string();
    resolved = resolved_prefix + lexical.substr(prefix.size());
  }
  // A pattern without wildcards names one file: open it below its directory.
  std::string root_lexical = prefix.empty() ? "/" : prefix;
  std::string root_resolved = resolved_prefix.empty() ? "/" : resolved_prefix;
  // Only a wildcard-free pattern has a prefix equal to itself, so "/etc/app.conf" is rooted at
  // "/etc".
  if (prefix == lexical) {
    root_lexical = stdfs::path(root_lexical).parent_path().string();
    root_resolved = stdfs::path(root_resolved).parent_path().string();
  }
  return Pattern{lexical, resolved, root_lexical, root_resolved};
}

namespace {

// `path` below `root` (both absolute and lexically normal), component-wise.
std::optional<stdfs::path> below(const stdfs::path& root, const stdfs::path& path) {
  // Walks both paths component by component; on a full match of the root it returns the rest, or
  // "." when path is the root itself. Root "/srv/docs" with "/srv/docs/a/b.txt" gives "a/b.txt";
  // "/srv/other" gives nullopt.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  stdfs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest.empty() ? stdfs::path(".") : rest;
}

}  // namespace

// Runs the full admit check first, then splits the request at the root of the first allow pattern
// matching it in either form; the lexical root is tried before the resolved one, but the root
// returned is always the resolved directory.
Result<Scope::Rooted> Scope::admit_rooted(const stdfs::path& requested) const {
  auto admitted = admit(requested);
  if (!admitted) return std::unexpected(admitted.error());
  stdfs::path lexical = requested.lexically_normal();
  for (const auto& a : allow_) {
    bool matched = glob_path_match(a.lexical, lexical.string()) || glob_path_match(a.resolved, lexical.string());
    if (!matched) continue;
    if (auto rest = below(a.root_lexical, lexical)) return Rooted{a.root_resolved, *rest};
    if (auto rest = below(a.root_resolved, lexical)) return Rooted{a.root_resolved, *rest};
  }
  return fail("forbidden path: " + requested.string());
}

bool Scope::holds(const std::string& real_path) const {
  auto matches = [&](const Pattern& p) {
    return glob_path_match(p.resolved, real_path) || glob_path_match(p.lexical, real_path);
  };
  // Deny entries are checked first, so a deny always outweighs an allow.
  for (const auto& d : deny_)
    if (matches(d)) return false;
  for (const auto& a : allow_)
    if (matches(a)) return true;
  return false;
}

Result<Scope> Scope::from_entries(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny,
                                  std::string_view identifier) {
  Scope scope;
  // An entry is a string or an object with a string "path"; any other entry, or a failed
  // expansion, fails the whole scope.
  auto add = [&](const std::vector<nlohmann::json>& entries, std::vector<Pattern>& into) -> Result<void> {
    for (const auto& e : entries) {
      std::string text;
      if (e.is_string()) text = e.get<std::string>();
      else if (e.is_object() && e.contains("path") && e["path"].is_string()) text = e["path"].get<std::string>();
      else return fail("invalid file-system scope entry " + e.dump());
      auto expanded = expand(text, identifier);
      if (!expanded) return std::unexpected(expanded.error());
      into.push_back(make(*expanded));
    }
    return {};
  };
  if (auto r = add(allow, scope.allow_); !r) return std::unexpected(r.error());
  if (auto r = add(deny, scope.deny_); !r) return std::unexpected(r.error());
  return scope;
}

Result<stdfs::path> Scope::admit(const stdfs::path& requested) const {
  auto forbidden = [&] { return fail("forbidden path: " + requested.string()); };
  // A relative request is refused before any matching.
  if (!requested.is_absolute()) return forbidden();
  std::string lexical = requested.lexically_normal().string();
  // lexically_normal keeps a trailing separator, so "/a/b/" would otherwise miss the pattern
  // "/a/b"; the size check keeps "/" itself.
  if (lexical.size() > 1 && lexical.back() == '/') lexical.pop_back();
  std::string resolved = resolve_links(stdfs::path(lexical)).string();
  auto matches = [&](const Pattern& p) {
    return glob_path_match(p.lexical, lexical) || glob_path_match(p.resolved, lexical);
  };
  auto matches_resolved = [&](const Pattern& p) {
    return glob_path_match(p.resolved, resolved) || glob_path_match(p.lexical, resolved);
  };
  for (const auto& d : deny_)
    if (matches(d) || matches_resolved(d)) return forbidden();
  // Both the path as asked for and where it really leads must be inside:
  // ".." and symbolic links cannot carry a request out of the scope.
  bool asked = false, leads = false;
  for (const auto& a : allow_) {
    asked = asked || matches(a);
    leads = leads || matches_resolved(a);
  }
  // The two checks may be met by different allow entries; the result is the link-resolved path.
  if (!asked || !leads) return forbidden();
  return stdfs::path(resolved);
}

}  // namespace korvel_shell::fs_scope

namespace korvel_shell::plugins {
namespace {

namespace stdfs = std::filesystem;
using J = nlohmann::ordered_json;

// Claims four commands and runs each on a task from app.spawn; the task replies through
// call.reply, resolving with the JSON result or rejecting with the error message.
class FsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    if (cmd != "exists" && cmd != "read_dir" && cmd != "read_text_file" && cmd != "stat") return false;
    // The call is moved into the task and reads_ is copied as a shared pointer, so the task keeps
    // its own hold on both after handle returns.
    app.spawn([&app, reads = reads_, command = std::string(cmd), call = std::move(call)](std::stop_token stop) mutable {
      const bool read = command == "read_text_file";
      auto turn = read ? reads->take(stop) : std::nullopt;
      if (read && !turn) return;  // stopping: refused as it goes
      auto r = run(app, command, call);
      if (!r) call.reply->reject(r.error().message);
      else call.reply->resolve(std::move(*r));
    });
    return true;
  }

 private:
  // Texts are read a few at a time. Their answers go to the page a frame's
  // worth at a time, so many files read at once only wait longer, in memory,
  // while they take every processor from the window and the page (a page
  // that asks for fifty files at once).
  static constexpr std::size_t kReadsAtOnce = 2;
  // One Turns object is shared by every task this plugin spawns, so read turns are counted across
  // all of them.
  std::shared_ptr<Turns> reads_ = std::make_shared<Turns>(kReadsAtOnce);

  static Result<stdfs::path> requested_path(App& app, const CommandCall& call, const std::string& command) {
    auto path = args::string(call.args, command, "path");
    if (!path) return std::unexpected(path.error());
    std::string p = *path;
    if (p.starts_with("file://")) p = p.substr(7);
    const nlohmann::json* options = args::find(call.args, "options");
    if (options != nullptr && options->is_object() && options->contains("baseDir") && !(*options)["baseDir"].is_null()) {
      const auto& base = (*options)["baseDir"];
      if (!base.is_number_unsigned()) return fail(args::wrong_type(command, "baseDir", "a base directory number"));
      auto dir = dirs::resolve(base.get<std::uint64_t>(), app.context().identifier);
      if (!dir) return std::unexpected(dir.error());
      // An absolute path replaces the base, as path::operator/ does, so "/etc/x" stays "/etc/x",
      // while "app/x.json" under a base of "/home/u/.config" becomes "/home/u/.config/app/x.json".
      return *dir / p;
    }
    // Without baseDir a relative path is kept as given and refused later by Scope::admit.
    return stdfs::path(p);
  }

  static Result<J> run(App& app, const std::string& command, const CommandCall& call) {
    auto requested = requested_path(app, call, command);
    if (!requested) return std::unexpected(requested.error());
    const CommandAuthority* authority = app.context().authority.get();
    if (authority == nullptr) return fail("forbidden path: " + requested->string());
    // The scope is rebuilt from the authority on every command, so its variables and links are
    // resolved again each time.
    auto scope = fs_scope::Scope::from_entries(authority->scope_allow("fs"), authority->scope_deny("fs"),
                                               app.context().identifier);
    if (!scope) return std::unexpected(scope.error());
    return fs_scope::perform(*scope, command, *requested);
  }
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }

}  // namespace korvel_shell::plugins
