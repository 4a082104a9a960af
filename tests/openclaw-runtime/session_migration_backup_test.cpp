/*
 * Tests the session_migration helpers that find legacy session files, inventory a user root,
 * create private files and write the gzip tar backup of legacy state. An inventory maps
 * root-relative names either to a size and SHA-256 digest or to a symlink target. The backup tests
 * compare the archive against such an inventory, against what GNU tar lists and extracts, and
 * against the deflate stream zlib makes at level 6. Helpers shell out to sha256sum and tar, and
 * DeepChain builds a tree too deep to name, so that listing and reading errors can be forced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "korvel/openclaw_runtime/spawn/session_migration.hpp"
#include "temp_tree.hpp"

namespace sm = korvel_openclaw_runtime::spawn::session_migration;
using namespace migration_test;

namespace {

// sha256sum prints the 64 hex digits of the digest before the file name, so the first 64
// characters are the digest alone.
std::string sha256_of(const fs::path& path) {
  std::string out = run_shell("sha256sum " + shell_quote(path.string()));
  return out.substr(0, 64);
}

std::string repeated(std::size_t size) {
  std::string bytes(size, '\0');
  // The byte pattern depends on position, so a digest changes if any block is moved or dropped.
  // For example, at i = 7 the byte is (917 + 1) & 0xFF = 150.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// A chain of directories whose full path is longer than the system accepts,
// made one level at a time from inside; it defeats every lookup by path, even
// for root. Removed by rm, which walks it relative to open directories.
class DeepChain {
 public:
  // Each mkdir and chdir uses a short relative name, so no single call sees the long path. Thirty
  // levels of 200 characters give a path of over 6000 characters. The loop stops early if a chdir
  // fails, and the starting working directory is restored either way.
  explicit DeepChain(const fs::path& top) : top_(top) {
    const fs::path start = fs::current_path();
    fs::create_directory(top);
    fs::current_path(top);
    const std::string name(200, 'd');
    for (int i = 0; i < 30; ++i) {
      ::mkdir(name.c_str(), 0700);
      if (::chdir(name.c_str()) != 0) break;
    }
    fs::current_path(start);
  }
  ~DeepChain() { run_shell("rm -rf " + shell_quote(top_.string())); }
  // Copying is deleted so that only one object removes the tree.
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  fs::path top_;
};

// Inflates a whole gzip file.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib wrapper.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buffer[65536];
  int rc = Z_OK;
  // Each pass drains up to 64 KiB of output. The loop ends on Z_STREAM_END, or on an error or
  // stall, and those cases return an empty string instead of partial data.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The raw deflate stream zlib makes of `data` at `level`.
std::string raw_deflate(const std::string& data, int level) {
  z_stream z{};
  // A negative window size asks for a bare deflate stream with no zlib header or checksum, which
  // is what a gzip member carries. Memory level 8 and the default strategy are zlib's defaults, so
  // only the level varies.
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives enough room for one Z_FINISH call to finish the stream, and the buffer is
  // then cut down to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// ---- has_legacy_sessions -------------------------------------------------------------

TEST(LegacySessions, NamesCountOnlyWhenTheyMatchExactlyOrByTheirEnding) {
  struct Case {
    const char* name;
    bool legacy;
  };
  // A name counts when it is exactly sessions.json or openclaw-workspace-state.json, or ends with
  // .attested, each optionally followed by .doctor-importing. Any other suffix, or a change of
  // case, disqualifies it.
  const Case cases[] = {
      {"sessions.json", true},
      {"openclaw-workspace-state.json", true},
      {"openclaw-workspace-state.json.doctor-importing", true},
      {".attested", true},
      {"abc.attested", true},
      {"abc.attested.doctor-importing", true},
      {".attested.doctor-importing", true},
      {"sessions.json.bak", false},
      {"old-sessions.json.x", false},
      {"Sessions.json", false},
      {"abc.attested.bak", false},
      {"openclaw-workspace-state.json.tmp", false},
      {"abc.doctor-importing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sm::is_legacy_session_name(c.name), c.legacy) << c.name;
  }
}

TEST(LegacySessions, SearchesEveryDepthButNeverThroughLinks) {
  TempDir tmp;
  const fs::path& t = tmp.path();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> build;
    bool expected;
  };
  // Each case is built in its own caseN directory under t, so one case's files never reach another
  // case's search.
  const std::vector<Case> cases = {
      {"sessions.json three levels down",
       [](const fs::path& d) { write_file(d / "agents" / "main" / "sessions" / "sessions.json", "{}"); }, true},
      {"an attested file deep below",
       [](const fs::path& d) { write_file(d / "a" / "b" / "c" / "d" / "x.attested.doctor-importing", ""); },
       true},
      {"a name that only begins with a legacy name",
       [](const fs::path& d) { write_file(d / "agents" / "sessions.json.old", "{}"); }, false},
      {"a link named sessions.json",
       [](const fs::path& d) {
         write_file(d / "real.json", "{}");
         fs::create_symlink("real.json", d / "sessions.json");
       },
       false},
      {"a link to a directory holding sessions.json",
       [](const fs::path& d) {
         // The real sessions.json lives beside the case directory and is reachable only through
         // the directory symlink, so finding it would mean the search followed a link.
         write_file(d.parent_path() / (d.filename().string() + "-outside") / "sessions.json", "{}");
         fs::create_directories(d);
         fs::create_directory_symlink("../" + d.filename().string() + "-outside", d / "linked");
       },
       false},
      {"a directory named sessions.json",
       [](const fs::path& d) { fs::create_directories(d / "sessions.json" / "empty"); }, false},
      {"an empty directory", [](const fs::path& d) { fs::create_directories(d); }, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path dir = t / ("case" + std::to_string(index++));
    c.build(dir);
    auto found = sm::has_legacy_sessions(dir);
    ASSERT_TRUE(found) << c.what << ": " << found.error().full();
    EXPECT_EQ(*found, c.expected) << c.what;
  }
}

TEST(LegacySessions, TheStartingDirectoryMayBeALinkOrMissing) {
  TempDir tmp;
  write_file(tmp.path() / "real" / "x" / "sessions.json", "{}");
  fs::create_directory_symlink("real", tmp.path() / "start");
  write_file(tmp.path() / "plain-file", "");

  // A starting directory that is itself a symlink is followed, while a missing path or a plain
  // file gives false rather than an error.
  EXPECT_EQ(sm::has_legacy_sessions(tmp.path() / "start"), true);
  EXPECT_EQ(sm::has_legacy_sessions(tmp.path() / "missing"), false);
  EXPECT_EQ(sm::has_legacy_sessions(tmp.path() / "plain-file"), false);
}

TEST(LegacySessions, ADirectoryThatCannotBeListedIsAnErrorNotAFalse) {
  TempDir tmp;
  // The chain makes one subdirectory unreachable by path, so listing it must fail with that error
  // text instead of being passed over as if empty.
  DeepChain chain(tmp.path() / "deep");
  auto found = sm::has_legacy_sessions(tmp.path());
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().full(), testing::HasSubstr("File name too long"));
}

// ---- inventory ---------------------------------------------------------------------

TEST(Inventory, ListsFilesAndLinksAndSkipsOnlyTheTopLevelBackups) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const std::string config = "{\n  \"gateway\": {}\n}";
  write_file(root / ".openclaw" / "openclaw.json", config);
  fs::create_symlink(".openclaw/openclaw.json", root / "config-link");
  write_file(root / ".migration-backups" / "october-1-0000000000000000.tar.gz", "old");
  // Only the top-level name is reserved.
  write_file(root / "agents" / ".migration-backups" / "kept", "k");
  ::mkfifo((root / "agents" / "pipe").c_str(), 0600);

  sm::Inventory inv;
  auto r = sm::inventory(root, root, inv);
  ASSERT_TRUE(r) << r.error().full();

  // Three entries are expected. The FIFO and the top-level .migration-backups contents are left
  // out, the symlink is recorded by its target text, and the nested .migration-backups file is
  // kept.
  sm::Inventory expected{
      {".openclaw/openclaw.json", sm::FileEntry{config.size(), sha256_of(root / ".openclaw" / "openclaw.json")}},
      {"agents/.migration-backups/kept", sm::FileEntry{1, sha256_of(root / "agents" / ".migration-backups" / "kept")}},
      {"config-link", sm::SymlinkEntry{".openclaw/openclaw.json"}},
  };
  EXPECT_EQ(inv, expected);

  // Listing a subdirectory keeps keys relative to the root.
  sm::Inventory sub;
  // Listing root/agents with root as the base keeps the "agents/" prefix on keys, and the FIFO
  // there is skipped again, leaving one entry.
  ASSERT_TRUE(sm::inventory(root / "agents", root, sub));
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub.begin()->first, "agents/.migration-backups/kept");
}

TEST(Inventory, HashesLargeFilesWholeAndWritesTheDocumentSorted) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Several 64 KiB blocks plus a partial one.
  write_file(root / "b" / "big.bin", repeated(3 * 65536 + 17));
  write_file(root / "a.txt", "");
  fs::create_symlink("/absolute/target", root / "c-link");

  sm::Inventory inv;
  ASSERT_TRUE(sm::inventory(root, root, inv));
  // The dumped keys come out sorted: a.txt, then b/big.bin, then c-link. Files carry bytes and
  // sha256, while links carry only symlink.
  const std::string doc = sm::inventory_document(inv).dump(2);
  EXPECT_EQ(doc,
            "{\n"
            "  \"a.txt\": {\n"
            "    \"bytes\": 0,\n"
            "    \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "  },\n"
            "  \"b/big.bin\": {\n"
            "    \"bytes\": 196625,\n"
            "    \"sha256\": \"" + sha256_of(root / "b" / "big.bin") + "\"\n"
            "  },\n"
            "  \"c-link\": {\n"
            "    \"symlink\": \"/absolute/target\"\n"
            "  }\n"
            "}");
  // An empty inventory becomes an empty JSON object.
  EXPECT_EQ(sm::inventory_document({}).dump(2), "{}");
}

TEST(Inventory, NamesThatAreNotUtf8AreComparedRawAndWrittenWithReplacements) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // 0xFF and 0xFE never occur in valid UTF-8. The two names stay separate inventory keys, but in
  // the document both take the same replaced form.
  write_file(root / "bad\xFF.txt", "1");
  write_file(root / "bad\xFE.txt", "2");
  fs::create_symlink("to\xC3", root / "link");

  sm::Inventory inv;
  ASSERT_TRUE(sm::inventory(root, root, inv));
  // Two different raw names stay two entries, so a change to either is seen.
  EXPECT_EQ(inv.size(), 3u);
  EXPECT_TRUE(inv.contains("bad\xFF.txt"));
  EXPECT_TRUE(inv.contains("bad\xFE.txt"));
  const auto doc = sm::inventory_document(inv);
  EXPECT_TRUE(doc.contains("bad\xEF\xBF\xBD.txt"));
  EXPECT_EQ(doc["link"]["symlink"], "to\xEF\xBF\xBD");
  // Dumping must not throw, which a JSON writer may do on strings that are not valid UTF-8.
  EXPECT_NO_THROW((void)doc.dump(2));
}

TEST(Inventory, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A well-started but truncated sequence yields one replacement, while bytes that can never form
  // a valid sequence, such as overlong, surrogate or out-of-range forms, are replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xBC\x9A\xE8\xAF\x9D", "\xE4\xBC\x9A\xE8\xAF\x9D"},  // valid CJK stays
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE4\xBC", r},                       // truncated 3-byte sequence: one replacement
      {"\xE4\xBC" "x", r + "x"},
      {"\xC0\xAF", r + r},                   // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},           // surrogates
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},   // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Inventory, APathThatCannotBeReadIsAnError) {
  TempDir tmp;
  write_file(tmp.path() / "a.txt", "a");
  // The readable a.txt does not rescue the result: one unreadable subtree fails the whole
  // inventory.
  DeepChain chain(tmp.path() / "deep");
  sm::Inventory inv;
  auto r = sm::inventory(tmp.path(), tmp.path(), inv);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full(), testing::HasSubstr("File name too long"));
}

// ---- private_file ------------------------------------------------------------------

TEST(PrivateFile, IsNewAndPrivateFromTheStart) {
  TempDir tmp;
  // Setting umask to 0 removes the mask, so the 0600 seen below comes from the mode private_file
  // asks for, not from the process mask.
  const mode_t old_mask = ::umask(0);
  auto file = sm::private_file(tmp.path() / "f");
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().full();
  EXPECT_EQ(mode_of(tmp.path() / "f"), 0600u);
  ASSERT_TRUE(korvel_common::write_all(file->get(), "hello"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(tmp.path() / "f"), "hello");

  // A second call on an existing path fails with EEXIST and leaves the earlier content as it was.
  auto again = sm::private_file(tmp.path() / "f");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().full(), testing::HasSubstr("File exists"));
  EXPECT_EQ(read_file(tmp.path() / "f"), "hello");
}

// ---- backup_legacy_state -------------------------------------------------------------

namespace {

// Builds a user root holding config, a sessions file, an attested file, a file of over 200 KiB, a
// long nested name, file, directory and dangling symlinks, and one earlier backup, so the backup
// tests meet each kind of entry.
struct UserRoot {
  TempDir tmp;
  fs::path root = tmp.path() / "users" / "0123456789abcdef";
  std::string config = "{\n  \"gateway\": {\n    \"port\": 18789\n  }\n}";

  UserRoot() {
    write_file(root / ".openclaw" / "openclaw.json", config);
    write_file(root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json", "{\"s\":1}");
    write_file(root / "openclaw-agents" / "main" / "workspace" / "notes.attested", "att");
    write_file(root / "openclaw-agents" / "main" / "big.bin", repeated(200 * 1024 + 3));
    // A name longer than a classic tar header holds.
    write_file(root / "openclaw-agents" / std::string(120, 'n') / "deep.txt", "deep");
    fs::create_symlink("../.openclaw/openclaw.json", root / "openclaw-agents" / "config-link");
    fs::create_directory_symlink("openclaw-agents/main", root / "main-link");
    fs::create_symlink("missing-target", root / "dangling");
    write_file(root / ".migration-backups" / "october-1-00000000000000ff.tar.gz", "earlier backup");
  }
};

// Sorts the lines, so the comparison does not depend on the order tar lists members in.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Backup, WritesAPrivateArchiveThatGnuTarReadsWithLinksKept) {
  UserRoot u;
  const mode_t old_mask = ::umask(0);
  // umask 0 again, so the 0700 directory and 0600 files show modes chosen by the backup code
  // itself.
  auto archive = sm::backup_legacy_state(u.root);
  ::umask(old_mask);
  ASSERT_TRUE(archive) << archive.error().full();

  const fs::path backups = u.root / ".migration-backups";
  EXPECT_EQ(archive->parent_path(), backups);
  const std::string name = archive->filename().string();
  // The name is october-, this process's pid, a dash, 16 lowercase hex digits and .tar.gz. The
  // inventory sits beside it under the same stem with .inventory.json.
  EXPECT_TRUE(std::regex_match(name, std::regex("october-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.tar\\.gz")))
      << name;
  EXPECT_EQ(mode_of(backups), 0700u);
  EXPECT_EQ(mode_of(*archive), 0600u);

  const std::string stem = name.substr(0, name.size() - std::string(".tar.gz").size());
  const fs::path inventory_file = backups / (stem + ".inventory.json");
  EXPECT_EQ(mode_of(inventory_file), 0600u);
  sm::Inventory inv;
  // The inventory written beside the archive must equal, byte for byte, a fresh inventory of the
  // unchanged root dumped with indent 2.
  ASSERT_TRUE(sm::inventory(u.root, u.root, inv));
  EXPECT_EQ(read_file(inventory_file), sm::inventory_document(inv).dump(2));

  int status = -1;
  const std::string listing = run_shell("tar -tzf " + shell_quote(archive->string()) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  const std::string long_dir = "openclaw-agents/" + std::string(120, 'n');
  // Directories appear with trailing slashes, and symlinks appear as entries of their own,
  // including main-link, which is not followed. Nothing from .migration-backups is listed.
  std::vector<std::string> expected = {
      ".openclaw/",
      ".openclaw/openclaw.json",
      ".openclaw/agents/",
      ".openclaw/agents/main/",
      ".openclaw/agents/main/sessions/",
      ".openclaw/agents/main/sessions/sessions.json",
      "openclaw-agents/",
      "openclaw-agents/main/",
      "openclaw-agents/main/workspace/",
      "openclaw-agents/main/workspace/notes.attested",
      "openclaw-agents/main/big.bin",
      long_dir + "/",
      long_dir + "/deep.txt",
      "openclaw-agents/config-link",
      "main-link",
      "dangling",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines_of(listing), expected);

  const fs::path out = u.tmp.path() / "extracted";
  fs::create_directories(out);
  run_shell("tar -xzf " + shell_quote(archive->string()) + " -C " + shell_quote(out.string()) + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(out / ".openclaw" / "openclaw.json"), u.config);
  EXPECT_EQ(read_file(out / "openclaw-agents" / "main" / "big.bin"), repeated(200 * 1024 + 3));
  EXPECT_EQ(read_file(out / long_dir / "deep.txt"), "deep");
  EXPECT_TRUE(fs::is_symlink(out / "openclaw-agents" / "config-link"));
  EXPECT_EQ(fs::read_symlink(out / "openclaw-agents" / "config-link"), "../.openclaw/openclaw.json");
  EXPECT_TRUE(fs::is_symlink(out / "main-link"));
  EXPECT_EQ(fs::read_symlink(out / "main-link"), "openclaw-agents/main");
  EXPECT_EQ(fs::read_symlink(out / "dangling"), "missing-target");
  EXPECT_FALSE(fs::exists(out / ".migration-backups"));

  // The deflate stream inside is what compression level 6 gives for this tar.
  const std::string gz = read_file(*archive);
  const std::string tar = gunzip(gz);
  ASSERT_FALSE(tar.empty());
  ASSERT_GT(gz.size(), 18u);
  // A gzip member has a fixed 10-byte header and an 8-byte trailer of CRC-32 and length, so with
  // no optional header fields the bytes in between are the raw deflate stream.
  const std::string body = gz.substr(10, gz.size() - 18);
  EXPECT_EQ(body, raw_deflate(tar, 6));
  // The level 1 check shows that this comparison can tell compression levels apart for this input.
  EXPECT_NE(body, raw_deflate(tar, 1));

  // The extracted tree is the tree that was inventoried.
  sm::Inventory extracted;
  ASSERT_TRUE(sm::inventory(out, out, extracted));
  // A matching inventory of the extracted tree shows that contents, link targets and names all
  // survive the round trip.
  EXPECT_EQ(extracted, inv);

  // The earlier backup is untouched and a second backup gets a name of its own.
  EXPECT_EQ(read_file(backups / "october-1-00000000000000ff.tar.gz"), "earlier backup");
  auto second = sm::backup_legacy_state(u.root);
  ASSERT_TRUE(second) << second.error().full();
  // A second backup in the same process gets a different 16-digit part, so both archives remain.
  EXPECT_NE(*second, *archive);
}

TEST(Backup, KeepsFileModesAndNamesThatAreNotUtf8) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "dir" / "run.sh", "#!/bin/sh\n");
  ::chmod((root / "dir" / "run.sh").c_str(), 0750);
  write_file(root / "dir" / "raw\xFF\xFE.json", "raw");

  auto archive = sm::backup_legacy_state(root);
  ASSERT_TRUE(archive) << archive.error().full();
  const fs::path out = tmp.path() / ".migration-backups" / "x";
  fs::create_directories(out);
  int status = -1;
  run_shell("tar -xzf " + shell_quote(archive->string()) + " -C " + shell_quote(out.string()) + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(mode_of(out / "dir" / "run.sh"), 0750u);
  EXPECT_EQ(read_file(out / "dir" / "raw\xFF\xFE.json"), "raw");
}

TEST(Backup, RefusesATreeThatChangedWhileItWasArchived) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"same size, new content",
       [](const fs::path& r) { write_file(r / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json", "{\"s\":2}"); }},
      {"a new file", [](const fs::path& r) { write_file(r / "openclaw-agents" / "late.txt", ""); }},
      {"a removed file", [](const fs::path& r) { fs::remove(r / "openclaw-agents" / "main" / "workspace" / "notes.attested"); }},
      {"a link pointing elsewhere",
       [](const fs::path& r) {
         fs::remove(r / "dangling");
         fs::create_symlink("other-target", r / "dangling");
       }},
  };
  for (const auto& c : cases) {
    UserRoot u;
    // The hook passed as the second argument changes the tree during backup_legacy_state, and
    // every case must fail with the same message.
    auto archive = sm::backup_legacy_state(u.root, [&] { c.change(u.root); });
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error().full(), "identity state changed while backing up; refusing migration") << c.what;
    // The archive stays; no inventory is written for a tree that moved.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(u.root / ".migration-backups")) names.push_back(e.path().filename().string());
    // The two names are the earlier backup and the new archive; a written inventory would make
    // three.
    ASSERT_EQ(names.size(), 2u) << c.what;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "october-1-00000000000000ff.tar.gz");
    EXPECT_TRUE(names[1].ends_with(".tar.gz")) << names[1];
  }
}

TEST(Backup, ChangesInsideTheBackupDirectoryAreNotChanges) {
  UserRoot u;
  // Writing into .migration-backups during the backup is not treated as a change, since that
  // directory is left out of inventories.
  auto archive = sm::backup_legacy_state(u.root, [&] { write_file(u.root / ".migration-backups" / "noise", "n"); });
  EXPECT_TRUE(archive) << archive.error().full();
}

TEST(Backup, FailsWithTheIoErrorWhenTheBackupDirectoryCannotBeMade) {
  TempDir tmp;
  // A regular file where the backup directory must go makes directory creation fail with ENOTDIR,
  // reported as a single error with no added context.
  write_file(tmp.path() / ".migration-backups", "a file in the way");
  auto archive = sm::backup_legacy_state(tmp.path());
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().chain().size(), 1u);
  EXPECT_EQ(archive.error().full(),
            "create directory " + (tmp.path() / ".migration-backups").string() + ": Not a directory (os error 20)");
}
