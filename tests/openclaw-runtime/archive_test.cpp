/*
 * Exercises the runtime download helpers: streaming SHA-256 of a file, digest verification that
 * deletes a mismatching archive, and extraction of tar.gz and zip archives into a target
 * directory. Archives are built in memory by the shared ArchiveBuilder, written to disk by
 * write_archive, and extracted inside a Sandbox whose sibling "outside" directory must stay
 * untouched. Failures are checked through three views of the returned error: its full text,
 * plain() for the outermost context naming the unpacker, and the last link of chain() for the
 * innermost reason. Some tests change the process locale with setlocale or CLocale, which is
 * global state that later code in the process also sees.
 */
#include "korvel/openclaw_runtime/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fifo.hpp"

namespace fs = std::filesystem;
namespace dl = korvel_openclaw_runtime::download;
using korvel_test_support::ArchiveBuilder;
using korvel_test_support::ArchiveEntry;
using korvel_test_support::finishes_promptly;

namespace {

// Entries as the tests name them; the archives come from the shared builder.
namespace Entry {
// Fields go in the order type, name, contents, mode, link target; the mode defaults to 0644, so
// tests spell it out only when executability matters.
ArchiveEntry file(std::string name, std::string data, mode_t mode = 0644) {
  return {ArchiveEntry::Type::File, std::move(name), std::move(data), mode, {}};
}
// Directories carry 0755 and no contents, and the tests give their names with a trailing slash.
ArchiveEntry dir(std::string name) { return {ArchiveEntry::Type::Directory, std::move(name), {}, 0755, {}}; }
// Symbolic links record 0777 and keep the link text in the last field, which extraction must judge
// before the link is created.
ArchiveEntry symlink(std::string name, std::string target) {
  return {ArchiveEntry::Type::Symlink, std::move(name), {}, 0777, std::move(target)};
}
// A hard link's target is another entry's archive path, such as "a/b/l", while a symlink's target
// is resolved from the link's own directory.
ArchiveEntry hardlink(std::string name, std::string target) {
  return {ArchiveEntry::Type::Hardlink, std::move(name), {}, 0644, std::move(target)};
}
}  // namespace Entry

// Tar is produced only by unwrapping a tar.gz, so the bytes are a bare tar stream with no gzip
// layer around it.
enum class Format { TarGz, Zip, Tar };

// The tar inside a tar.gz, without its gzip layer.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  // Window bits of 16 + MAX_WBITS make zlib expect a gzip header and trailer rather than a raw
  // zlib stream.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Output is drained in 64 KiB rounds; the loop ends on Z_STREAM_END at the end of the gzip
  // member, or on any error, which the check after the loop then reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the bytes this round produced are appended: the buffer size minus what is still left in
    // avail_out.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Declared ahead because write_archive calls it before its definition below.
void write_file(const fs::path& p, const std::string& bytes);

// Feeds every entry to a fresh builder in the given order, then writes the chosen encoding to the
// path.
void write_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries, Format format) {
  ArchiveBuilder b;
  for (const auto& e : entries) b.entry(e);
  switch (format) {
    case Format::TarGz: write_file(path, b.tar_gz()); break;
    case Format::Zip: write_file(path, b.zip()); break;
    case Format::Tar: write_file(path, gunzip(b.tar_gz())); break;
  }
}

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern sits in a mutable
    // std::string whose data() is passed.
    std::string pattern = (fs::temp_directory_path() / "korvel-archive-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Removal errors go into an error_code, so the destructor does not throw during teardown.
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file in binary; an unopened stream inserts nothing, so a missing file reads as
// an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // lstat describes the entry itself, never a link's target, and the 07777 mask keeps permission,
  // setuid, setgid and sticky bits while dropping the type bits, so a regular file with 0100755
  // yields 0755.
  return st.st_mode & 07777;
}

// Every path below `dir`, relative, sorted: what an extraction left behind.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing directory lists as empty instead of making the iterator throw.
  if (!fs::exists(dir)) return out;
  // Without follow_directory_symlink the iterator lists a planted directory link but does not walk
  // into it.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A target directory with a sibling that extraction must never touch.
struct Sandbox {
  // Declared first so it is built before the paths below, which are initialised from
  // scratch.path() in declaration order.
  ScratchDir scratch;
  fs::path target = scratch.path() / "install";
  fs::path outside = scratch.path() / "outside";
  // The archive lies beside the target, not in it, so it never shows up among the extracted
  // entries.
  fs::path archive = scratch.path() / "runtime.archive";
  Sandbox() {
    fs::create_directories(target);
    fs::create_directories(outside);
  }
};

}  // namespace

// sha256_of returns an expected-like value: dereferenced on success to a lowercase hex string, or
// holding an error whose full() text is compared.
TEST(Sha256, StreamsTheWholeFile) {
  ScratchDir dir;
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(*dl::sha256_of(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(*dl::sha256_of(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Several read blocks, the last one partial.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i*31 % 251 cycles through all 251 residues, a period no power-of-two block size divides, so
  // successive blocks hold different bytes and a dropped or reordered block changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(dir.path() / "big", big);
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The expected digest is computed independently with OpenSSL's one-shot SHA256.
  SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), md);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  // Each snprintf writes two hex digits and a NUL; the next round overwrites that NUL, and the
  // last one ends the 64-character string.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(*dl::sha256_of(dir.path() / "big"), hex);

  // A missing file fails instead of hashing as empty; the text is the OS description followed by
  // the error code.
  auto missing = dl::sha256_of(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

TEST(Verify, ComparesByteForByteAndDeletesOnMismatch) {
  ScratchDir dir;
  const fs::path archive = dir.path() / "openclaw-1.0-tmp.tar.gz";
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  write_file(archive, "abc");
  EXPECT_TRUE(dl::verify_archive(archive, digest));
  EXPECT_TRUE(fs::exists(archive));

  // Upper-casing the expected digest makes verification fail, so the comparison is on exact text,
  // not case-insensitive hex; the message shows the expected value as given and the computed one
  // in lowercase.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = dl::verify_archive(archive, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "sha mismatch: expected " + upper + " got " + digest);
  // A mismatch deletes the archive, which is why the next step writes it again.
  EXPECT_FALSE(fs::exists(archive));

  // A digest with surrounding white space is not the digest either.
  write_file(archive, "abc");
  EXPECT_FALSE(dl::verify_archive(archive, digest + "\n"));
  EXPECT_FALSE(fs::exists(archive));

  // The newline mismatch just removed the file, so this call reaches the read error, which passes
  // through with no mismatch wording.
  auto unreadable = dl::verify_archive(archive, digest);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full(), "No such file or directory (os error 2)");
}

TEST(Extract, TarGzLandsEveryEntryWithModesTimesAndLinks) {
  // Both type spellings must behave the same; each round gets a fresh Sandbox.
  for (const char* type : {"tar.gz", "tgz"}) {
    Sandbox box;
    // The archive is written in a UTF-8 locale; extraction runs in the C locale,
    // where libarchive warns that it cannot convert the name and hands out its
    // bytes unchanged.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // "current" points at "node_modules/a/./b", so "current/c/deep.txt" resolves only if that
    // target is stored as written, and "node_modules/.bin/cli" climbs two levels from its own
    // directory back to lib.
    write_archive(
        box.archive,
        {Entry::dir("./"), Entry::dir("lib/"), Entry::file("lib/cli.js", "console.log(1)\n", 0755),
         Entry::dir("node_modules/.bin/"), Entry::dir("node_modules/a/b/c/"),
         Entry::file("node_modules/a/b/c/deep.txt", "deep"),
         Entry::symlink("node_modules/.bin/cli", "../../lib/cli.js"),
         Entry::symlink("current", "node_modules/a/./b"), Entry::hardlink("lib/cli-copy.js", "lib/cli.js"),
         Entry::file("caf\xC3\xA9.txt", "utf-8 name"), Entry::file("node", "#!/bin/sh\n", 0755),
         Entry::file("empty", "")},
        Format::TarGz);
    std::setlocale(LC_CTYPE, "C");
    auto r = dl::extract_archive(box.archive, box.target, type);
    ASSERT_TRUE(r) << r.error().full();

    EXPECT_EQ(read_file(box.target / "lib/cli.js"), "console.log(1)\n");
    // Only the owner bits are checked, so a umask on group and other bits cannot fail the test;
    // the 0755 entry must stay executable for its owner.
    EXPECT_EQ(mode_of(box.target / "lib/cli.js") & 0700, 0700u);
    EXPECT_EQ(read_file(box.target / "node_modules/a/b/c/deep.txt"), "deep");
    EXPECT_EQ(fs::read_symlink(box.target / "node_modules/.bin/cli"), "../../lib/cli.js");
    // Reading through the link proves its relative target resolves from node_modules/.bin to the
    // real file.
    EXPECT_EQ(read_file(box.target / "node_modules/.bin/cli"), "console.log(1)\n");
    EXPECT_EQ(read_file(box.target / "current/c/deep.txt"), "deep");
    // equivalent compares device and inode, so the hard link must be a second name for the same
    // file, not a copy.
    EXPECT_TRUE(fs::equivalent(box.target / "lib/cli-copy.js", box.target / "lib/cli.js"));
    // The name is compared byte for byte with its UTF-8 spelling, so any conversion of the name
    // would miss the file.
    EXPECT_EQ(read_file(box.target / "caf\xC3\xA9.txt"), "utf-8 name");
    EXPECT_EQ(read_file(box.target / "empty"), "");
    struct stat st {};
    ASSERT_EQ(::stat((box.target / "node_modules/a/b/c/deep.txt").c_str(), &st), 0);
    // The seconds must equal this fixed value, so extraction sets times from the archive instead
    // of leaving the time of writing.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_TRUE(listing(box.outside).empty());
  }
}

TEST(Extract, TarGzOverwritesExistingFiles) {
  Sandbox box;
  // The old contents are longer than the new ones, so a write that did not truncate would leave a
  // tail of old text behind.
  write_file(box.target / "old.txt", "old content that is longer");
  write_archive(box.archive, {Entry::file("old.txt", "new")}, Format::TarGz);
  ASSERT_TRUE(dl::extract_archive(box.archive, box.target, "tar.gz"));
  EXPECT_EQ(read_file(box.target / "old.txt"), "new");
}

TEST(Extract, ZipLandsEntriesAndMakesNodeExecutable) {
  Sandbox box;
  write_archive(box.archive,
                               {Entry::dir("lib/"), Entry::file("lib/index.js", "x"),
                                Entry::file("node", "ELF", 0644), Entry::file("readme", "r", 0600)},
                               Format::Zip);
  auto r = dl::extract_archive(box.archive, box.target, "zip");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(box.target / "lib/index.js"), "x");
  // node was stored as 0644 but lands as 0755, while readme keeps its stored 0600, so the zip path
  // adds execute bits only for that name and applies other modes as given.
  EXPECT_EQ(mode_of(box.target / "node"), 0755u);
  EXPECT_EQ(mode_of(box.target / "readme"), 0600u);

  // Without a top-level "node" nothing is made executable; a nested one is left as it is.
  Sandbox other;
  // Only the exact top-level name counts: a node one directory down keeps 0644, and no top-level
  // node is made.
  write_archive(other.archive, {Entry::file("bin/node", "ELF", 0644)}, Format::Zip);
  ASSERT_TRUE(dl::extract_archive(other.archive, other.target, "zip"));
  EXPECT_FALSE(fs::exists(other.target / "node"));
  EXPECT_EQ(mode_of(other.target / "bin/node"), 0644u);
}

TEST(Extract, HostileEntriesFailAndWriteNothingOutside) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    const char* reason;  // the innermost text of the failure
  };
  // The first case puts a harmless entry before the bad one, so refusal must still happen after
  // extraction has started writing.
  const std::vector<Case> cases = {
      {"climbing name", {Entry::file("ok.txt", "ok"), Entry::file("../outside/evil", "x")},
       "refusing entry climbing out of the target directory: ../outside/evil"},
      {"climbing after descending", {Entry::file("a/../../outside/evil", "x")},
       "refusing entry climbing out of the target directory: a/../../outside/evil"},
      {"absolute name", {Entry::file("/tmp/korvel-evil-absolute", "x")},
       "refusing entry with an absolute name: /tmp/korvel-evil-absolute"},
      {"symlink out", {Entry::symlink("link", "../outside")},
       "refusing symbolic link leaving the target directory: link -> ../outside"},
      {"absolute symlink", {Entry::symlink("etc", "/etc")},
       "refusing symbolic link leaving the target directory: etc -> /etc"},
      // "a" is the target itself, so "a/.." is its parent: counting components is not enough.
      {"symlink climbing through another link",
       {Entry::symlink("a", "."), Entry::symlink("x", "a/../outside")},
       "refusing symbolic link leaving the target directory: x -> a/../outside"},
      {"hard link out", {Entry::hardlink("h", "../outside/secret")},
       "refusing hard link leaving the target directory: h => ../outside/secret"},
  };
  // Every case runs for both formats; the zip round skips the hard-link case.
  for (Format format : {Format::TarGz, Format::Zip}) {
    for (const auto& c : cases) {
      if (format == Format::Zip && std::string(c.what) == "hard link out") continue;  // zip has none
      SCOPED_TRACE(std::string(c.what) + (format == Format::Zip ? " (zip)" : " (tar.gz)"));
      Sandbox box;
      write_file(box.outside / "secret", "keep");
      write_archive(box.archive, c.entries, format);
      auto r = dl::extract_archive(box.archive, box.target, format == Format::Zip ? "zip" : "tar.gz");
      ASSERT_FALSE(r);
      // plain() names which unpacker failed, while chain().back() is compared against the case's
      // innermost reason.
      EXPECT_EQ(r.error().plain(), format == Format::Zip ? "zip extract" : "tar.gz unpack");
      EXPECT_EQ(r.error().chain().back(), c.reason);
      // The planted secret stays the only entry outside, with its contents intact, and the
      // absolute-name case is also checked against the real /tmp.
      EXPECT_EQ(listing(box.outside), std::vector<std::string>{"secret"});
      EXPECT_EQ(read_file(box.outside / "secret"), "keep");
      EXPECT_FALSE(fs::exists("/tmp/korvel-evil-absolute"));
    }
  }
}

TEST(Extract, NeverWritesThroughSymbolicLinks) {
  // A link the archive itself made, pointing inside, cannot carry a later entry.
  Sandbox box;
  write_archive(box.archive,
                               {Entry::dir("real/"), Entry::symlink("alias", "real"),
                                Entry::file("alias/file", "x")},
                               Format::TarGz);
  // The link alias -> real stays inside, yet writing alias/file through it is refused, and nothing
  // appears under real.
  auto r = dl::extract_archive(box.archive, box.target, "tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "tar.gz unpack");
  EXPECT_FALSE(fs::exists(box.target / "real/file"));

  // Nor can a link that was already in the target directory, pointing out of it.
  Sandbox pre;
  // The link exists before extraction, so the check must look at what is on disk, not only at what
  // the archive created.
  fs::create_directory_symlink(pre.outside, pre.target / "escape");
  write_archive(pre.archive, {Entry::file("escape/evil", "x")}, Format::Zip);
  ASSERT_FALSE(dl::extract_archive(pre.archive, pre.target, "zip"));
  EXPECT_TRUE(listing(pre.outside).empty());

  // A file entry replacing an existing link replaces the link, not what it points at.
  Sandbox over;
  write_file(over.outside / "victim", "keep");
  fs::create_symlink(over.outside / "victim", over.target / "name");
  write_archive(over.archive, {Entry::file("name", "new")}, Format::TarGz);
  // This extraction succeeds: the file replaces the link at "name", and the victim it pointed to
  // keeps its contents.
  ASSERT_TRUE(dl::extract_archive(over.archive, over.target, "tar.gz"));
  EXPECT_EQ(read_file(over.outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(over.target / "name"));
  EXPECT_EQ(read_file(over.target / "name"), "new");
}

TEST(Extract, ZipWithBadCrcFailsAndKeepsNoDamagedFile) {
  Sandbox box;
  ArchiveBuilder b;
  // good.txt comes before the damaged data.bin, so it survives the failure, while data.bin, whose
  // CRC check failed, must not remain.
  b.file("good.txt", "fine").file("data.bin", std::string(4096, 'A'));
  write_file(box.archive, b.zip_with_bad_crc("data.bin"));

  auto r = dl::extract_archive(box.archive, box.target, "zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "zip extract");
  // The CRC wording may sit at any level of the chain, so only the full text is searched.
  EXPECT_NE(r.error().full().find("CRC"), std::string::npos) << r.error().full();
  EXPECT_FALSE(fs::exists(box.target / "data.bin"));
  EXPECT_EQ(read_file(box.target / "good.txt"), "fine");
}

TEST(Extract, FailuresOfTheArchiveItself) {
  Sandbox box;
  // A missing archive yields the bare OS error for both types, with no unpack context in front.
  auto missing = dl::extract_archive(box.scratch.path() / "missing", box.target, "tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
  EXPECT_EQ(dl::extract_archive(box.scratch.path() / "missing", box.target, "zip").error().full(),
            "No such file or directory (os error 2)");

  // A bare tar is not the gzip stream the type promises.
  write_archive(box.archive, {Entry::file("a", "a")}, Format::Tar);
  // Declared tgz but built bare, the archive is rejected by the gzip layer before any entry is
  // written.
  auto bare = dl::extract_archive(box.archive, box.target, "tgz");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().full(), "tar.gz unpack: not in gzip format");
  EXPECT_FALSE(fs::exists(box.target / "a"));

  // Not a zip at all: the zip reader's own error, without a context.
  write_file(box.archive, std::string(1000, 'z'));
  auto junk = dl::extract_archive(box.archive, box.target, "zip");
  ASSERT_FALSE(junk);
  // An archive the zip reader cannot open carries zero contexts, so plain() is the reader's own
  // message.
  EXPECT_EQ(junk.error().contexts().size(), 0u);
  EXPECT_NE(junk.error().plain(), "zip extract");

  // A gzip stream cut short.
  write_archive(box.archive, {Entry::file("big", std::string(200000, 'q'))}, Format::TarGz);
  std::string gz = read_file(box.archive);
  // Keeping only the first half of the compressed bytes ends the stream inside the data, which
  // must fail instead of giving a partial success.
  write_file(box.archive, gz.substr(0, gz.size() / 2));
  auto cut = dl::extract_archive(box.archive, box.target, "tar.gz");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().plain(), "tar.gz unpack");
}

TEST(Extract, UnsupportedTypesOpenNothing) {
  Sandbox box;
  // Types match exactly: upper case, a trailing space, bare tar, the empty string and another
  // compression are all refused before the path is opened, which is why a missing path still gives
  // this message and not the OS error.
  for (const char* type : {"TAR.GZ", "zip ", "tar", "", "tar.bz2"}) {
    auto r = dl::extract_archive(box.scratch.path() / "missing", box.target, type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), std::string("unsupported archive type: ") + type);
  }
}

TEST(EntryNames, SymlinkTargetsThatStayInside) {
  struct Case {
    const char* name;
    const char* target;
    bool inside;
  };
  // Targets resolve from the link's directory, with "." and empty components skipped and no climb
  // above the top allowed; a ".." after a component the target descended into is refused even
  // where counting would land inside, as "b/.." from "a" shows; empty and absolute targets are
  // refused.
  const Case cases[] = {
      {"node_modules/.bin/tsc", "../typescript/bin/tsc", true},
      {"a/b/c", "../../x", true},
      {"a/b/c", "../../../x", false},
      {"./a/./b", "../x", true},
      {"link", "sub/dir", true},
      {"link", ".", true},
      {"link", "..", false},
      {"a/link", "./../b", true},
      {"a/link", "b/../../c", false},
      {"a/link", "b/..", false},
      {"link", "/abs", false},
      {"link", "", false},
      {"a//b/link", "../../x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dl::entry_names::symlink_stays_inside(c.name, c.target), c.inside) << c.name << " -> " << c.target;
  }
  // name_refusal returns a reason for a ".." component and for the empty name; ".." inside a
  // component, as in "..b" or "c..", passes, and so does "./", the top itself.
  EXPECT_TRUE(dl::entry_names::name_refusal("a/b/../c.txt").has_value());
  EXPECT_FALSE(dl::entry_names::name_refusal("a/..b/c..").has_value());
  EXPECT_FALSE(dl::entry_names::name_refusal("./").has_value());
  EXPECT_TRUE(dl::entry_names::name_refusal("").has_value());
}

namespace {

// Switches the process to the plain C locale for one test, as a program that
// never called setlocale runs.
class CLocale {
 public:
  // The current LC_ALL setting is copied into a string before switching, because the next
  // setlocale call may overwrite the text the returned pointer refers to.
  CLocale() : saved_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
  ~CLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

}  // namespace

TEST(Extract, SpecialFilesFailTheExtractionByName) {
  using Type = ArchiveEntry::Type;
  struct Case {
    Type type;
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {Type::Fifo, ".sha256", "fifo"},
      {Type::CharDevice, "dev/null-copy", "character device"},
      {Type::BlockDevice, "dev/disk", "block device"},
  };
  // Only tar can carry them: libarchive reads every zip entry that is not a
  // directory or a link as a regular file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // A regular file and the dev/ directory come first, so the special entry is refused partway
    // through the archive.
    write_archive(box.archive, {Entry::file("openclaw.mjs", "x"), Entry::dir("dev/"), {c.type, c.name, {}, 0644, {}}},
                  Format::TarGz);
    auto r = dl::extract_archive(box.archive, box.target, "tar.gz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "tar.gz unpack");
    // The reason names the kind of special file and the entry; the lstat check then confirms
    // nothing was created under that name, link or not.
    EXPECT_EQ(r.error().chain().back(), std::string("refusing special file (") + c.kind + "): " + c.name);
    struct stat st {};
    EXPECT_NE(::lstat((box.target / c.name).c_str(), &st), 0) << "the special file was created";
  }
}

TEST(Extract, HardLinkToASymbolicLinkMustNotEscape) {
  // "a/b/l" -> "../.." stays inside where it lies; a hard link to it at the
  // top would be the same link one level higher, pointing out.
  Sandbox box;
  write_archive(box.archive,
                {Entry::dir("a/"), Entry::dir("a/b/"), Entry::symlink("a/b/l", "../.."), Entry::hardlink("h", "a/b/l")},
                Format::TarGz);
  auto r = dl::extract_archive(box.archive, box.target, "tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "tar.gz unpack");
  // h is judged from its own place at the top, so it is refused even though a/b/l itself was
  // accepted.
  EXPECT_EQ(r.error().chain().back(), "refusing hard link leaving the target directory: h => a/b/l");
  // symlink_status does not follow links, so this checks that no entry named h exists at all, not
  // merely that it fails to resolve.
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.target / "h")));

  // A hard link to a link that stays inside from both places is fine.
  Sandbox ok;
  write_archive(ok.archive,
                {Entry::dir("a/"), Entry::file("a/f", "data"), Entry::symlink("a/l", "f"), Entry::hardlink("a/h", "a/l")},
                Format::TarGz);
  auto fine = dl::extract_archive(ok.archive, ok.target, "tar.gz");
  ASSERT_TRUE(fine) << fine.error().full();
  // a/l and a/h both sit in a, so "f" resolves to a/f from either place and the read sees its
  // data.
  EXPECT_EQ(read_file(ok.target / "a/h"), "data");
}

TEST(Extract, NonAsciiNamesLandAsUtf8WhateverTheLocale) {
  const std::vector<std::string> names = {"技能/说明.md", "café/naïve résumé.txt", "日本語.txt"};
  for (Format format : {Format::TarGz, Format::Zip}) {
    SCOPED_TRACE(format == Format::Zip ? "zip" : "tar.gz");
    Sandbox box;
    {
      // The archives are made the way a packer in a UTF-8 locale makes them.
      std::string saved = std::setlocale(LC_ALL, nullptr);
      ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
      write_archive(box.archive,
                    {Entry::dir("技能/"), Entry::file(names[0], "zh"), Entry::dir("café/"), Entry::file(names[1], "fr"),
                     Entry::file(names[2], "ja")},
                    format);
      // The locale is restored at once, so only archive creation runs in C.UTF-8.
      std::setlocale(LC_ALL, saved.c_str());
    }
    // CLocale puts the locale back when the iteration ends, so each format starts from the same
    // state.
    CLocale c_locale;
    auto r = dl::extract_archive(box.archive, box.target, format == Format::Zip ? "zip" : "tar.gz");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(read_file(box.target / names[0]), "zh");
    EXPECT_EQ(read_file(box.target / names[1]), "fr");
    EXPECT_EQ(read_file(box.target / names[2]), "ja");
  }
}

TEST(Extract, GzipTrailerIsVerified) {
  ArchiveBuilder b;
  b.file("openclaw.mjs", std::string(70000, 'm')).file("node", "#!/bin/sh\n", 0755);
  const std::string good = b.tar_gz();
  // The trailer is the last eight bytes: CRC-32, then the length modulo 2^32.
  struct Case {
    const char* what;
    std::size_t from_end;
  };
  // Offsets count from the end: 8 reaches the first byte of the CRC-32 and 4 the first byte of the
  // length.
  const Case cases[] = {{"CRC-32", 8}, {"length", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string bad = good;
    // Flipping the lowest bit of one trailer byte leaves all compressed data intact, so only the
    // trailer check can catch it.
    bad[bad.size() - c.from_end] = static_cast<char>(bad[bad.size() - c.from_end] ^ 0x01);
    write_file(box.archive, bad);
    auto r = dl::extract_archive(box.archive, box.target, "tar.gz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "tar.gz unpack");
  }
  // A trailer cut off is damage too.
  Sandbox cut;
  // Dropping the last three bytes leaves a trailer only five bytes long.
  write_file(cut.archive, good.substr(0, good.size() - 3));
  EXPECT_FALSE(dl::extract_archive(cut.archive, cut.target, "tar.gz"));

  Sandbox fine;
  write_file(fine.archive, good);
  auto r = dl::extract_archive(fine.archive, fine.target, "tar.gz");
  ASSERT_TRUE(r) << r.error().full();
  // The undamaged archive extracts, and its 70000-byte entry arrives at full length.
  EXPECT_EQ(read_file(fine.target / "openclaw.mjs").size(), 70000u);
}

TEST(Extract, NothingOpenedCanBlock) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_TRUE(korvel_test_support::make_fifo(fifo));
  std::optional<bool> digest_ok;
  // Opening a FIFO with no writer for reading blocks, so hashing must finish and report failure
  // rather than treat it as a file.
  ASSERT_TRUE(finishes_promptly(fifo, [&] { digest_ok = dl::sha256_of(fifo).has_value(); }));
  EXPECT_EQ(digest_ok, false);
  for (const char* type : {"tar.gz", "zip"}) {
    SCOPED_TRACE(type);
    // create_directories does nothing the second time, so both types share one target directory.
    fs::create_directories(dir.path() / "target");
    std::optional<bool> extracted;
    // Extraction must likewise refuse the FIFO as an archive, for both types.
    ASSERT_TRUE(finishes_promptly(fifo, [&] { extracted = dl::extract_archive(fifo, dir.path() / "target", type).has_value(); }));
    EXPECT_EQ(extracted, false);
  }
}
