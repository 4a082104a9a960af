#pragma once

// A fake product back end on 127.0.0.1 (an ephemeral port) for tests.
//
// Each test programs the routes it needs and inspects the requests the server
// saw afterwards:
//
//   korvel_test_support::FakeBackend backend;
//   backend.route(FakeBackend::kAgentsPath, Reply::json(R"({"agents": []})"));
//   backend.route("/slow", Reply::text("late").with_delay(std::chrono::seconds(3)));
//   backend.route("/cut", Reply::bytes(big).cut_after(1000));  // connection dropped mid-body
//   backend.archive("/rt.tar.gz", archive_bytes);              // honours Range with 206/416
//   backend.route("/counted", [](const RecordedRequest& r, std::size_t nth) {
//     return nth == 0 ? Reply::status(500) : Reply::json("{}");
//   });
//   ... run the code under test against backend.base_url() ...
//   auto seen = backend.requests_to(FakeBackend::kAgentsPath);
//   EXPECT_EQ(seen.at(0).header("Authorization"), "Bearer jwt");
//
// Unprogrammed paths answer 404 with the body "no route". Every request is
// recorded before its reply is produced, so a test can see a request arrive
// while its reply is still being delayed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace korvel_test_support {

struct RecordedRequest {
  std::string method;
  std::string path;         // decoded path, without the query
  std::string raw_target;   // path and query exactly as sent on the request line
  std::string raw_query;    // the part after "?", undecoded ("" when none)
  std::vector<std::pair<std::string, std::string>> query;    // form-decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // grouped by name, case ignored

  // First header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Number of headers of that name (ASCII case ignored).
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
  // First query value of that key.
  [[nodiscard]] std::optional<std::string> query_value(std::string_view key) const;
};

// How a route treats a "Range: bytes=..." request header.
enum class RangeMode {
  Ignore,     // answer as if there were no Range header (the programmed status, whole body)
  Honour,     // a valid range gives 206 + Content-Range; a start past the end gives 416;
              // an If-Range naming another body than the reply's ETag (strong only)
              // or Last-Modified gives the whole body instead
  Always416,  // every request carrying Range gets 416 with "Content-Range: bytes */N"
};

// One programmed reply.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay_before_headers{0};
  // Pace of the body: when chunk_size > 0 the body goes out in pieces of that
  // size with chunk_delay before each piece after the first.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Drop the connection after this many body bytes (Content-Length still
  // announces the whole body), so the client sees a body cut off midway.
  std::optional<std::size_t> cut_after_bytes;
  // Send the body with "Transfer-Encoding: chunked" and no Content-Length.
  bool chunked_encoding = false;
  RangeMode range = RangeMode::Ignore;

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply bytes(std::string body, int status = 200);  // application/octet-stream
  static Reply status_only(int status);                    // empty body

  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& with_delay(std::chrono::milliseconds delay) &&;
  Reply&& paced(std::size_t chunk, std::chrono::milliseconds delay) &&;
  Reply&& cut_after(std::size_t bytes) &&;
  Reply&& with_range(RangeMode mode) &&;
  Reply&& chunked() &&;
};

class FakeBackend {
 public:
  // The request paths of the back end that the runtime asks for.
  static constexpr std::string_view kManifestPath = "/api/v1/platform/openclaw-runtime/mac_intel/manifest";
  static constexpr std::string_view kDefaultModelPath = "/api/v1/platform/openclaw/llm-config/default";
  static constexpr std::string_view kAgentsPath = "/api/v1/openclaw/me/agents";
  static constexpr std::string_view kChannelsPath = "/api/v1/openclaw/me/channels";
  static constexpr std::string_view kSkillsManifestPath = "/api/v1/openclaw/me/skills/manifest";

  // Produces the reply for one request; `nth` counts earlier requests to the
  // same path (0 for the first).
  using Handler = std::function<Reply(const RecordedRequest&, std::size_t nth)>;

  FakeBackend();  // listening when the constructor returns
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  [[nodiscard]] std::string base_url() const;
  // base_url() + path
  [[nodiscard]] std::string url(std::string_view path) const;

  // Programs (or reprograms) the reply of GET `path` (exact match, no query).
  void route(std::string_view path, Reply reply);
  void route(std::string_view path, Handler handler);

  // Convenience routes.
  // An archive download: bytes as application/octet-stream, Range honoured.
  void archive(std::string_view path, std::string bytes, RangeMode range = RangeMode::Honour);
  // The runtime manifest at kManifestPath; sha256/size_bytes absent give JSON null.
  void manifest(std::string_view version, std::string_view download_url,
                std::optional<std::string> sha256, std::optional<std::uint64_t> size_bytes,
                std::string_view archive_type = "tar.gz", std::string_view platform = "mac_intel");
  void agents(std::string json_body) { route(kAgentsPath, Reply::json(std::move(json_body))); }
  void channels(std::string json_body) { route(kChannelsPath, Reply::json(std::move(json_body))); }
  void skills_manifest(std::string json_body) { route(kSkillsManifestPath, Reply::json(std::move(json_body))); }
  void default_model(std::string json_body) { route(kDefaultModelPath, Reply::json(std::move(json_body))); }

  // Every request seen so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;
  [[nodiscard]] std::size_t count(std::string_view path) const;
  // Blocks until at least `n` requests to `path` arrived, or the time is up.
  bool wait_for_requests(std::string_view path, std::size_t n,
                         std::chrono::milliseconds within = std::chrono::seconds(60)) const;

  // Stops listening and cuts every open connection (later requests are
  // refused). Also done by the destructor.
  void stop();

 private:
  struct Programmed {
    Handler handler;
    std::size_t served = 0;
  };
  void handle(const httplib::Request& request, httplib::Response& response);
  bool pause(std::chrono::milliseconds delay);  // false when the server stops meanwhile

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Programmed, std::less<>> routes_;
  std::vector<RecordedRequest> requests_;
};

// Parses the value of a "Range" header the way the fixture serves it: one
// range "bytes=a-b", "bytes=a-" or "bytes=-n". Exposed for the fixture's own tests.
struct ByteRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;  // inclusive
};
std::optional<ByteRange> parse_single_range(std::string_view header);

}  // namespace korvel_test_support
