// Whole-path benchmark of runtime acquisition, run on demand:
//
//   korvel_acquisition_bench [--download-mib N] [--files N] [--rounds N] [--memory-mib A,B]
//                            [--parts download,extract,memory] [--url URL]
//
// 1. Download: an archive served by the fake back end over loopback, fetched by
//    download_to and by `curl -o` in alternating rounds; the ratio of medians.
// 2. Extraction: a tar.gz holding a node_modules-like tree of small files,
//    unpacked by extract_archive and by `tar -xzf`; the ratio of medians.
// 3. Peak memory: a child process runs the whole installer (manifest, download,
//    digest, extraction) for archives of the given sizes and reports its peak
//    resident set size. A flat figure across sizes means nothing of the
//    archive is held in memory.
//
// Build it in a Release build without sanitizers (-DKORVEL_BUILD_BENCH=ON);
// figures from a sanitizer build mean nothing.

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/openclaw_runtime/archive.hpp"
#include "korvel/openclaw_runtime/download.hpp"
#include "korvel/openclaw_runtime/install.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dl = korvel_openclaw_runtime::download;
using korvel_test_support::FakeBackend;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t download_mib = 256;
  int files = 20000;
  int rounds = 5;
  std::vector<std::uint64_t> memory_mib = {64, 512};
  std::vector<std::string> parts = {"download", "extract", "memory"};
  std::string url;  // download from this server instead of the fake back end
  [[nodiscard]] bool wants(std::string_view part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string random_bytes(std::uint64_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Runs a program and waits for it; returns its wait status and resource use.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        struct rusage* usage = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra variables replace inherited ones of the same name.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      return entry.starts_with(x.substr(0, x.find('=') + 1));
    });
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  struct rusage ignored {};
  ::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return status;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// ---- archives ------------------------------------------------------------------

class TarGzWriter {
 public:
  explicit TarGzWriter(const fs::path& path, int level) : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "compression-level", std::to_string(level).c_str());
    check(archive_write_open_filename(a_, path.c_str()) == ARCHIVE_OK, "open " + path.string());
  }
  ~TarGzWriter() { archive_write_free(a_); }

  void dir(const std::string& name) { header(name, AE_IFDIR, 0755, 0, nullptr); }
  void file(const std::string& name, std::string_view data, int mode = 0644) {
    header(name, AE_IFREG, mode, data.size(), nullptr);
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = std::min<std::size_t>(data.size() - done, 1 << 20);
      check(archive_write_data(a_, data.data() + done, n) == static_cast<la_ssize_t>(n), "write data");
      done += n;
    }
  }
  void symlink(const std::string& name, const std::string& target) { header(name, AE_IFLNK, 0777, 0, &target); }
  void close() { check(archive_write_close(a_) == ARCHIVE_OK, "close archive"); }

 private:
  void header(const std::string& name, unsigned type, int mode, std::size_t size, const std::string* link) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, 1700000000, 0);
    if (link != nullptr) archive_entry_set_symlink(e, link->c_str());
    check(archive_write_header(a_, e) == ARCHIVE_OK, "write header " + name);
    archive_entry_free(e);
  }
  archive* a_;
};

// A tree shaped like an installed node_modules: packages with nested source
// directories, small files, and ".bin" links.
int write_node_modules_archive(const fs::path& path, int files) {
  TarGzWriter w(path, 6);
  std::mt19937 rng(7);
  int written = 0;
  w.dir("node_modules/");
  w.dir("node_modules/.bin/");
  for (int pkg = 0; written < files; ++pkg) {
    const std::string root = "node_modules/pkg-" + std::to_string(pkg) + "/";
    w.dir(root);
    w.file(root + "package.json", "{\"name\":\"pkg-" + std::to_string(pkg) + "\",\"version\":\"1.0.0\",\"main\":\"lib/index.js\"}\n");
    w.symlink("node_modules/.bin/pkg-" + std::to_string(pkg), "../pkg-" + std::to_string(pkg) + "/lib/index.js");
    written += 2;
    for (int d = 0; d < 3 && written < files; ++d) {
      const std::string sub = root + "lib/" + (d == 0 ? "" : "part" + std::to_string(d) + "/nested/");
      w.dir(sub);
      for (int f = 0; f < 6 && written < files; ++f) {
        std::string body;
        const int lines = 5 + static_cast<int>(rng() % 60);
        for (int l = 0; l < lines; ++l) body += "exports.f" + std::to_string(l) + " = (a, b) => a + b * " + std::to_string(rng() % 1000) + ";\n";
        w.file(sub + (f == 0 && d == 0 ? "index.js" : "m" + std::to_string(f) + ".js"), body);
        ++written;
      }
    }
  }
  w.close();
  return written;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// ---- the three measurements -------------------------------------------------------

void bench_download(const Options& o, const fs::path& work) {
  // The fake back end serves from this process, which then shares the CPU
  // with the client under test; a server of its own (--url, a file of exactly
  // --download-mib MiB) measures the client alone.
  std::optional<FakeBackend> backend;
  const std::uint64_t size = o.download_mib << 20;
  std::string url = o.url;
  if (url.empty()) {
    backend.emplace();
    backend->archive("/bench/runtime.tar.gz", random_bytes(size, 1));
    url = backend->url("/bench/runtime.tar.gz");
  }
  dl::RemoteManifest manifest;
  manifest.platform = "mac_intel";
  manifest.version = "bench";
  manifest.download_url = url;
  manifest.archive_type = "tar.gz";

  const fs::path ours = work / "ours.part";
  const fs::path theirs = work / "curl.out";
  // As in the application, every report is turned into the event's JSON text.
  std::size_t reports = 0;
  std::optional<dl::ProgressCallback> progress = [&reports](korvel_openclaw_runtime::types::DownloadProgress p) {
    reports += p.to_json_text().empty() ? 0 : 1;
  };
  std::vector<double> t_ours, t_curl;
  for (int round = 0; round < o.rounds; ++round) {
    fs::remove(ours);
    fs::remove(dl::validator_path(ours));
    reports = 0;
    auto start = Clock::now();
    auto r = dl::download_to(manifest, ours, progress, {});
    t_ours.push_back(seconds_since(start));
    check(r.has_value(), "download_to failed: " + (r ? std::string() : r.error().full()));
    check(fs::file_size(ours) == size, "download_to wrote a wrong size");

    fs::remove(theirs);
    start = Clock::now();
    int status = run({"curl", "-s", "-S", "--noproxy", "*", "-o", theirs.string(), url});
    t_curl.push_back(seconds_since(start));
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "curl failed");
    check(fs::file_size(theirs) == size, "curl wrote a wrong size");
    std::printf("  round %d: download_to %.3f s, curl -o %.3f s\n", round + 1, t_ours.back(), t_curl.back());
  }
  const double a = median(t_ours), b = median(t_curl);
  std::printf("download %llu MiB over loopback (median of %d)\n", static_cast<unsigned long long>(o.download_mib),
              o.rounds);
  std::printf("  download_to  %7.3f s  %8.1f MiB/s\n", a, static_cast<double>(o.download_mib) / a);
  std::printf("  curl -o      %7.3f s  %8.1f MiB/s\n", b, static_cast<double>(o.download_mib) / b);
  std::printf("  ratio        %7.3f  (download_to / curl)\n", a / b);
  std::printf("  progress reports per download: %zu\n\n", reports);
  fs::remove(ours);
  fs::remove(theirs);
}

void bench_extract(const Options& o, const fs::path& work) {
  const fs::path archive = work / "node_modules.tar.gz";
  const int files = write_node_modules_archive(archive, o.files);
  std::vector<double> t_ours, t_tar;
  std::size_t entries_ours = 0, entries_tar = 0;
  for (int round = 0; round < o.rounds; ++round) {
    const fs::path a = work / ("x-ours-" + std::to_string(round));
    const fs::path b = work / ("x-tar-" + std::to_string(round));
    fs::create_directories(a);
    fs::create_directories(b);
    ::sync();
    auto start = Clock::now();
    auto r = dl::extract_archive(archive, a, "tar.gz");
    t_ours.push_back(seconds_since(start));
    check(r.has_value(), "extract_archive failed: " + (r ? std::string() : r.error().full()));

    start = Clock::now();
    int status = run({"tar", "-xzf", archive.string(), "-C", b.string()});
    t_tar.push_back(seconds_since(start));
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "tar failed");
    entries_ours = count_entries(a);
    entries_tar = count_entries(b);
    fs::remove_all(a);
    fs::remove_all(b);
  }
  check(entries_ours == entries_tar, "extract_archive and tar unpacked different trees");
  const double x = median(t_ours), y = median(t_tar);
  std::printf("extract tar.gz: %d files, %zu entries, %.1f MiB compressed (median of %d)\n", files, entries_ours,
              static_cast<double>(fs::file_size(archive)) / (1 << 20), o.rounds);
  std::printf("  extract_archive %7.3f s\n", x);
  std::printf("  tar -xzf        %7.3f s\n", y);
  std::printf("  ratio           %7.3f  (extract_archive / tar)\n\n", x / y);
  fs::remove(archive);
}

// The child of the memory measurement: one whole install into a fresh home,
// then its peak resident set size (VmHWM, in KiB) written to `report`. The
// kernel's per-process maximum (wait4's ru_maxrss) would not do: a child
// started with vfork semantics inherits the parent's high-water mark.
int install_child(const std::string& base_url, const std::string& report) {
  auto r = dl::ensure_installed_impl("bench-jwt", base_url, std::nullopt, {});
  if (!r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().full().c_str());
    return 1;
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      std::ofstream(report) << std::stoull(line.substr(6)) << "\n";
      return 0;
    }
  }
  return 1;
}

void bench_memory(const Options& o, const fs::path& work) {
  std::printf("peak memory of a whole install (manifest, download, digest, extraction) in a child process\n");
  std::printf("  %-12s %-12s %-10s %s\n", "archive", "payload", "time", "peak RSS");
  for (std::uint64_t mib : o.memory_mib) {
    const fs::path archive = work / ("big-" + std::to_string(mib) + ".tar.gz");
    {
      // Random data does not compress: the archive is about as large as its payload.
      TarGzWriter w(archive, 1);
      w.file("node", "#!/bin/sh\n", 0755);
      w.file("openclaw.mjs", "// entry\n");
      w.file("payload.bin", random_bytes(mib << 20, mib));
      w.close();
    }
    std::string bytes = read_text(archive);
    FakeBackend backend;
    const std::string digest = korvel_test_support::sha256_hex(bytes);
    const std::uint64_t size = bytes.size();
    backend.archive("/bench/big.tar.gz", std::move(bytes));
    backend.manifest("bench-" + std::to_string(mib), backend.url("/bench/big.tar.gz"), digest, size);

    korvel_test_support::TempDir home("korvel-bench-home-");
    const fs::path report = work / "vmhwm";
    auto start = Clock::now();
    int status = run({"/proc/self/exe", "--install-child", backend.base_url(), report.string()},
                     {"HOME=" + home.path().string()});
    const double t = seconds_since(start);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "install child failed");
    check(fs::file_size(home.path() / ".korvel/openclaw" / ("bench-" + std::to_string(mib)) / "payload.bin") ==
              (mib << 20),
          "install child unpacked a wrong payload");
    std::printf("  %8.1f MiB %8llu MiB %7.2f s  %8.1f MiB\n", static_cast<double>(size) / (1 << 20),
                static_cast<unsigned long long>(mib), t, static_cast<double>(std::stoull(read_text(report))) / 1024);
    fs::remove(archive);
  }
  std::printf("\n");
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) out.push_back(item);
  return out;
}

std::vector<std::uint64_t> parse_list(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& item : split_list(text)) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--install-child") return install_child(argv[2], argv[3]);
  // The fake back end copies a reply's body for every request. On this kind of
  // virtual machine touching fresh pages is slow enough to dominate a loopback
  // transfer, so keep freed memory for reuse: the server's copies then cost
  // the same small amount for both clients and the ratio measures the clients.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--download-mib") o.download_mib = std::stoull(value);
    else if (key == "--files") o.files = std::stoi(value);
    else if (key == "--rounds") o.rounds = std::stoi(value);
    else if (key == "--memory-mib") o.memory_mib = parse_list(value);
    else if (key == "--parts") o.parts = split_list(value);
    else if (key == "--url") o.url = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  try {
    korvel_test_support::TempDir work("korvel-bench-");
    if (o.wants("download")) bench_download(o, work.path());
    if (o.wants("extract")) bench_extract(o, work.path());
    if (o.wants("memory")) bench_memory(o, work.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
