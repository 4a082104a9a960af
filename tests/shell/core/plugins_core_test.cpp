/*
 * Checks the shell's core guards, each through its public function alone. It covers path globbing
 * and admission into a scope rooted under `$HOME`, the refusal of URLs that may not be opened, and
 * the single-instance launch message with its encode and decode round trip. It also covers the
 * choice of a socket address and of a private rendezvous directory, and the filtering of launch
 * arguments down to deep links of the configured schemes. Tests that set `HOME` or
 * `XDG_RUNTIME_DIR` change the process environment and leave it changed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "deep_link_internal.hpp"
#include "korvel/shell/fs_scope.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/shell/single_instance.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_shell;

// A fresh directory from `mkdtemp`, which fills in the `XXXXXX` in place through the writable
// `data()` buffer. It is removed with everything under it on scope exit; the `error_code` overload
// keeps the destructor from throwing.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(FsScope, GlobOverPaths) {
  using fs_scope::glob_path_match;
  // `**` takes the directory itself and any depth below it, but not a sibling that only shares the
  // prefix, such as `.korvelx`.
  EXPECT_TRUE(glob_path_match("/h/.korvel/**", "/h/.korvel/a"));
  EXPECT_TRUE(glob_path_match("/h/.korvel/**", "/h/.korvel/a/b/c.txt"));
  EXPECT_TRUE(glob_path_match("/h/.korvel/**", "/h/.korvel"));
  EXPECT_FALSE(glob_path_match("/h/.korvel/**", "/h/.korvelx"));
  EXPECT_FALSE(glob_path_match("/h/.korvel/**", "/h/.korvelx/a"));
  EXPECT_FALSE(glob_path_match("/h/.korvel/**", "/h/other"));
  EXPECT_TRUE(glob_path_match("/h/*.txt", "/h/a.txt"));
  // A single `*` or `?` never crosses a `/`, and `?` stands for exactly one character.
  EXPECT_FALSE(glob_path_match("/h/*.txt", "/h/d/a.txt"));
  EXPECT_TRUE(glob_path_match("/h/?", "/h/a"));
  EXPECT_FALSE(glob_path_match("/h/?", "/h/ab"));
}

TEST(FsScope, AdmitsOnlyPathsThatStayInTheProductHome) {
  // `HOME` is pointed at this directory before the scope is built, so the `$HOME` in the entry
  // expands to it.
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  TempDir outside;
  fs::create_directories(home.path / ".korvel" / "runtime");
  std::ofstream(home.path / ".korvel" / "runtime" / "a.txt") << "a";
  std::ofstream(home.path / "secret.txt") << "s";
  std::ofstream(outside.path / "x.txt") << "x";
  fs::create_symlink(outside.path / "x.txt", home.path / ".korvel" / "out-link");
  fs::create_symlink(outside.path, home.path / ".korvel" / "out-dir");
  fs::create_symlink(home.path / ".korvel" / "runtime" / "a.txt", home.path / ".korvel" / "in-link");
  fs::create_symlink(home.path / ".korvel" / "runtime" / "a.txt", outside.path / "to-inside");

  auto scope = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}}, {}, "test.id");
  ASSERT_TRUE(scope) << scope.error().message;
  fs::path k = home.path / ".korvel";
  // Admission holds for missing files under the root, for `..` that resolves back inside, and for
  // a link whose target lies inside.
  for (const fs::path& ok : {k, k / "runtime", k / "runtime" / "a.txt", k / "in-link", k / "missing.txt",
                             k / "runtime" / ".." / "runtime" / "a.txt"}) {
    EXPECT_TRUE(scope->admit(ok)) << ok;
  }
  // Each of these resolves outside the root, or is relative. Links are judged by where they lead,
  // so a link inside that points out is refused, and one outside that points in is refused too.
  for (const fs::path& bad : {home.path / "secret.txt", k / ".." / "secret.txt", k / "out-link",
                              k / "out-dir" / "x.txt", k / "out-dir", outside.path / "to-inside", fs::path("/etc/passwd"),
                              fs::path("relative/a.txt"), home.path / ".korvelx"}) {
    auto r = scope->admit(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "forbidden path: " + bad.string());
  }
  // A deny pattern wins over an allow pattern that also matches the same path.
  auto with_deny = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}},
                                                 {nlohmann::json("$HOME/.korvel/runtime/**")}, "test.id");
  ASSERT_TRUE(with_deny);
  EXPECT_FALSE(with_deny->admit(k / "runtime" / "a.txt"));
  // An entry naming an environment variable that is not set makes the whole scope fail to build.
  EXPECT_FALSE(fs_scope::Scope::from_entries({nlohmann::json("$NOPE/x")}, {}, "id"));
}

TEST(Opener, OnlyWebAndMailUrlsOpen) {
  // Scheme case does not matter. An allowed URL yields no refusal text.
  for (const char* ok : {"https://example.com", "http://example.com/a?b#c", "HTTPS://EXAMPLE.COM/",
                         "mailto:someone@example.com"}) {
    EXPECT_FALSE(plugins::refuse_url(ok)) << ok;
  }
  // Refused cases include schemes without `//`, an empty host or mailto body, blanks and trailing
  // newlines, and bare words or option-like text such as `-e`.
  for (const char* bad : {"file:///etc/passwd", "/usr/bin/xterm", "xterm", "javascript:alert(1)", "ftp://example.com",
                          "https:example.com", "https://", "http:///path", "mailto:", "https://exa mple.com",
                          "https://example.com\n", "smb://host/share", "-e", "korvel-site://handoff"}) {
    auto r = plugins::refuse_url(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(*r, std::string("opening `") + bad + "` is not allowed: only http, https and mailto URLs can be opened");
  }
}

TEST(SingleInstance, LaunchMessagesRoundTripAndRefuseDamage) {
  // The arguments include an empty string and one with an embedded zero byte, both of which must
  // come back unchanged.
  single_instance::Forwarded m{
      {"/usr/bin/korvel-site", "--handoff=abc", "", std::string("a\0b", 3)}, "/home/u", single_instance::new_launch_id()};
  std::string bytes = single_instance::encode(m);
  auto back = single_instance::decode(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Decode accepts only the exact byte length; one byte short or one byte extra is refused.
  EXPECT_FALSE(single_instance::decode(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(single_instance::decode(bytes + "x"));
  // The earlier form, without a launch id.
  EXPECT_FALSE(single_instance::decode("KSI1" + bytes.substr(4)));
  EXPECT_FALSE(single_instance::decode(bytes.substr(0, 10)));
  std::string huge_count = bytes;
  for (std::size_t i = 20; i < 23; ++i) huge_count[i] = '\xff';
  huge_count[23] = '\x7f';
  EXPECT_FALSE(single_instance::decode(huge_count));
  // Each launch draws its own id.
  EXPECT_NE(single_instance::new_launch_id(), single_instance::new_launch_id());
}

// The plain path when it fits a socket address; else the same directory
// through the descriptor the process holds; else none.
TEST(SingleInstance, TheSocketAddressFitsWhateverTheDirectoryLength) {
  const std::string name = "test.korvel.single-instance.sock";
  // A long directory of 116 bytes plus `/` and the 32-byte name gives 149 bytes, past 107. The
  // descriptor form `/proc/self/fd/7/` with the name is 48 bytes and fits.
  EXPECT_EQ(single_instance::socket_address("/run/user/1000", 7, name), "/run/user/1000/" + name);
  const std::string long_dir = "/home/" + std::string(90, 'h') + "/.cache/korvel-shell";
  EXPECT_EQ(single_instance::socket_address(long_dir, 7, name), "/proc/self/fd/7/" + name);
  // Without a descriptor, or with a name so long that even the descriptor form passes 107 bytes,
  // there is no address.
  EXPECT_EQ(single_instance::socket_address(long_dir, -1, name), std::nullopt);
  EXPECT_EQ(single_instance::socket_address(long_dir, 7, std::string(100, 'n')), std::nullopt);
  // The longest plain path that fits: 107 bytes and the terminating zero.
  const std::string edge_dir = "/" + std::string(106 - name.size() - 1, 'd');
  EXPECT_EQ(single_instance::socket_address(edge_dir, 7, name), edge_dir + "/" + name);
  EXPECT_EQ(single_instance::socket_address(edge_dir + "d", 7, name), "/proc/self/fd/7/" + name);
}

TEST(SingleInstance, RendezvousDirectoryMustBePrivate) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0700);
  // Mode 0700 passes and 0755 is refused.
  EXPECT_TRUE(single_instance::check_private(dir.path));
  ::chmod(dir.path.c_str(), 0755);
  EXPECT_FALSE(single_instance::check_private(dir.path));
  ::chmod(dir.path.c_str(), 0700);
  // A symlink to a private directory is still refused, so the link itself is checked rather than
  // followed.
  fs::create_symlink(dir.path, dir.path.string() + "-link");
  EXPECT_FALSE(single_instance::check_private(dir.path.string() + "-link"));
  fs::remove(dir.path.string() + "-link");

  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  // A private `XDG_RUNTIME_DIR` is used as it stands.
  EXPECT_EQ(*single_instance::private_directory(), dir.path);
}

// Without a private runtime directory the rendezvous is a directory under the
// home directory, which only this user can create; never a name in /tmp that
// another user could take first.
TEST(SingleInstance, WithoutARuntimeDirectoryTheRendezvousIsUnderTheHomeDirectory) {
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  fs::path expected = home.path / ".cache" / "korvel-shell";
  TempDir open_runtime;
  ::chmod(open_runtime.path.c_str(), 0777);
  // Unset, empty, relative, and world-writable values of `XDG_RUNTIME_DIR` all fall back to the
  // same home-directory path.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative", open_runtime.path.c_str()}) {
    if (runtime == nullptr) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    auto dir = single_instance::private_directory();
    ASSERT_TRUE(dir) << (runtime ? runtime : "(unset)") << ": " << dir.error().message;
    EXPECT_EQ(*dir, expected);
    // `lstat` shows the fallback directory itself, never a link target: it must be a real
    // directory, mode 0700, owned by the effective user.
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  // What is found there is checked, not trusted.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::chmod(expected.c_str(), 0755);
  // An existing fallback directory that has turned group- or world-readable is refused, not
  // repaired.
  EXPECT_FALSE(single_instance::private_directory());
  fs::remove(expected);
  TempDir elsewhere;
  ::chmod(elsewhere.path.c_str(), 0700);
  fs::create_symlink(elsewhere.path, expected);
  EXPECT_FALSE(single_instance::private_directory());
}

TEST(DeepLink, LaunchUrlsOfTheOwnSchemesOnly) {
  // Texts of the scheme that are no URL are not taken either: a blank in the
  // host, a port past 65535, a text that is not UTF-8.
  std::vector<std::string> args = {"korvel-site://handoff?ticket=1", "--handoff=x", "KORVEL-SITE:other",
                                   "https://example.com", "korvel-sitex://a", "/path/to/file", "korvel-site",
                                   "korvel-site://bad host/", "korvel-site://h:99999/", "korvel-site://h/\xff"};
  // Schemes match without regard to case, but only as a whole scheme followed by `:`, so
  // `korvel-sitex` and a bare `korvel-site` are dropped. With no schemes configured, nothing is
  // taken.
  EXPECT_EQ(plugins::deep_link_urls(args, {"korvel-site"}),
            (std::vector<std::string>{"korvel-site://handoff?ticket=1", "KORVEL-SITE:other"}));
  EXPECT_TRUE(plugins::deep_link_urls(args, {}).empty());
}

}  // namespace
