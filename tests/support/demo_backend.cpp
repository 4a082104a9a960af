// A local stand-in for the product's back end, made from the test fixtures, so
// that the whole road (sign-in form, download, provisioning, gateway) can be
// walked without the real service. It serves one runtime version whose
// gateway is the fake `node`, one agent, one store skill and a default model,
// writes a signed-in session for the demo user into the given home, and runs
// until SIGINT or SIGTERM.
//
//   korvel_demo_backend --home DIR [--ready-file FILE] [--version V]
//
// Once it listens it prints what to type into the page and, with
// --ready-file, writes {"core_base_url", "jwt", "user_key"} there (whole file,
// by rename) for scripts.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ts = korvel_test_support;

namespace {

constexpr std::string_view kSubject = "demo-user";
constexpr std::string_view kSkillPath = "/skills/demo-notes.zip";
constexpr std::string_view kRuntimePath = "/dl/openclaw-runtime.tar.gz";

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// An unsigned token: the application reads only its subject, and the stand-in
// back end accepts any token.
std::string demo_jwt() {
  const std::string header = R"({"alg":"none","typ":"JWT"})";
  const std::string payload = R"({"sub":")" + std::string(kSubject) + R"(","name":"Demo User","exp":4102444800})";
  return base64url(header) + "." + base64url(payload) + "." + base64url("demo");
}

// The key the application derives from that token when the form gives no
// enterprise and no user key; the session must name the same user.
std::string demo_user_key() { return std::string(kSubject) + ":none"; }

std::string session_json(const std::string& user_key) {
  nlohmann::ordered_json s;
  s["version"] = 1;
  s["accessToken"] = "demo-access-token";
  s["refreshToken"] = "demo-refresh-token";
  s["expiresAt"] = 4102444800LL;
  s["updatedAt"] = 0;
  s["updatedBy"] = "korvel-demo";
  s["userKey"] = user_key;
  return s.dump(2) + "\n";
}

void write_whole(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.string() + ".tmp";
  ts::write_file(tmp, text);
  fs::rename(tmp, file);
}

void serve_demo(ts::FakeBackend& backend, const std::string& version) {
  const std::string archive = ts::runtime_archive(version).tar_gz();
  backend.archive(kRuntimePath, archive);
  backend.manifest(version, backend.url(kRuntimePath), ts::sha256_hex(archive), archive.size());

  const std::string skill =
      ts::skill_archive(std::string("demo-notes"), "# Demo notes\n\nKeeps short notes for the demo user.\n").zip();
  backend.archive(kSkillPath, skill);
  nlohmann::ordered_json entry;
  entry["slug"] = "demo-notes";
  entry["sha256"] = ts::sha256_hex(skill);
  entry["sizeBytes"] = skill.size();
  entry["archiveUrl"] = std::string(kSkillPath);
  entry["origin"] = "store";
  backend.skills_manifest(nlohmann::ordered_json::array({entry}).dump());

  backend.agents(R"({"default":"assistant","agents":[{"id":"assistant","name":"Demo assistant","emoji":"🤖",
    "description":"Answers questions about the demo.",
    "workspace":{"soulMd":"You are the demo assistant. Be brief and friendly.\n",
                 "userMd":"The user is trying the application with a stand-in back end.\n"}}]})");
  backend.channels(R"({"channels":[]})");
  backend.default_model(R"({"provider":"openai","model":"gpt-4o-mini"})");
}

int usage() {
  std::cerr << "usage: korvel_demo_backend --home DIR [--ready-file FILE] [--version V]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> home;
  std::optional<fs::path> ready_file;
  std::string version = "2026.10.2";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--home" && has_value) {
      home = args[++i];
    } else if (args[i] == "--ready-file" && has_value) {
      ready_file = args[++i];
    } else if (args[i] == "--version" && has_value) {
      version = args[++i];
    } else {
      return usage();
    }
  }
  if (!home) return usage();

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ts::FakeBackend backend;
  serve_demo(backend, version);
  const std::string jwt = demo_jwt();
  const std::string user_key = demo_user_key();
  write_whole(*home / ".korvel" / "runtime" / "korvel-session.json", session_json(user_key));

  if (ready_file) {
    nlohmann::ordered_json ready;
    ready["core_base_url"] = backend.base_url();
    ready["jwt"] = jwt;
    ready["user_key"] = user_key;
    write_whole(*ready_file, ready.dump() + "\n");
  }
  std::cout << "demo back end on " << backend.base_url() << " serving OpenClaw " << version << "\n"
            << "signed-in session for " << user_key << " in " << (*home / ".korvel" / "runtime").string() << "\n"
            << "\nIn the page, fill in the start form:\n"
            << "  Access token (JWT): " << jwt << "\n"
            << "  Back-end address:   " << backend.base_url() << "\n"
            << "  Enterprise ID and User key: leave empty\n"
            << "then click \"Start runtime\".\n"
            << std::flush;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  backend.stop();
  std::cout << "demo back end stopped; it answered " << backend.requests().size() << " requests\n";
  return 0;
}
