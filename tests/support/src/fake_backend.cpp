/*
 * Runs an HTTP server on a loopback port in its own thread and answers GET requests from per-path
 * programmed replies, so tests can see what a client sends and control what it gets back. Each
 * request is recorded under a mutex before its route is looked up, and one condition variable
 * wakes both waiters counting requests and pauses that must end on stop. A Reply carries status,
 * headers and body plus delay, pacing, cut and range settings, and handle() turns it into a
 * response, serving byte ranges itself and streaming the body through a content provider. Routes
 * may be replaced at any time, and a replacement restarts its call count at zero.
 */
#include "korvel/test_support/fake_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace korvel_test_support {

namespace {

// Compares after tolower, so only ASCII letters fold; strings of different length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 from reaching tolower as negative values, which it
           // does not accept.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the value of one hex digit in either case, or -1 for any other character, which lets
// form_decode reject an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" one byte; a stray "%" stays as it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      // Skips the two digits just consumed; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on '&' before decoding each key and value, so an encoded '&' or '=' inside a value
// survives. Empty pieces, as in "a=1&&b=2", are dropped, a piece without '=' becomes a key with an
// empty value, and repeated keys are all kept in order.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // When no '&' remains the whole rest was taken, so raw becomes empty and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      // Only the first '=' splits, so "k=a=b" gives key "k" and value "a=b".
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Accepts only a full run of decimal digits that fits in 64 bits: a sign, spaces, trailing text or
// overflow all give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- RecordedRequest -------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare without case and the first match wins; header_count tells whether a name was
  // sent more than once.
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equals_ignoring_case(h.first, name);
  }));
}

// Unlike header lookup, keys compare exactly after decoding, and the first of repeated keys is
// returned.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Reply -------------------------------------------------------------------------

Reply Reply::json(std::string body, int status) {
  // Sets only status and body; content_type keeps the default declared with Reply, which text and
  // bytes then overwrite.
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r = json(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Reply Reply::bytes(std::string body, int status) {
  Reply r = json(std::move(body), status);
  r.content_type = "application/octet-stream";
  return r;
}

// An empty text body, so handle() sends no content and sets up no provider.
Reply Reply::status_only(int status) { return text("", status); }

// The builders bind only to rvalues, so they chain on a temporary, as in
// Reply::bytes(b).with_range(m), and hand the reply on by move.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
Reply&& Reply::with_delay(std::chrono::milliseconds delay) && {
  delay_before_headers = delay;
  return std::move(*this);
}
// A chunk size of zero means the whole sent body goes out in one write.
Reply&& Reply::paced(std::size_t chunk, std::chrono::milliseconds delay) && {
  chunk_size = chunk;
  chunk_delay = delay;
  return std::move(*this);
}
// Counts bytes of the body as sent, after any range slicing; a value at or above that size changes
// nothing.
Reply&& Reply::cut_after(std::size_t n) && {
  cut_after_bytes = n;
  return std::move(*this);
}
Reply&& Reply::chunked() && {
  chunked_encoding = true;
  return std::move(*this);
}
Reply&& Reply::with_range(RangeMode mode) && {
  range = mode;
  return std::move(*this);
}

// ---- Range -------------------------------------------------------------------------

std::optional<ByteRange> parse_single_range(std::string_view header) {
  // Accepts one range of the form first-last, first- or -suffix after a case-sensitive "bytes="
  // prefix; a comma list, a missing dash, non-numeric parts and last below first give nullopt.
  // Example: "bytes=10-" gives first 10 and no last, while "bytes=-200" gives only last 200, which
  // handle() reads as the final 200 bytes.
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view spec = header.substr(prefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange range;
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  if (!a.empty()) {
    range.first = parse_number(a);
    if (!range.first) return std::nullopt;
  }
  if (!b.empty()) {
    range.last = parse_number(b);
    if (!range.last) return std::nullopt;
  }
  // "bytes=-" leaves both ends empty and is rejected.
  if (!range.first && !range.last) return std::nullopt;
  if (range.first && range.last && *range.last < *range.first) return std::nullopt;
  return range;
}

// ---- FakeBackend -------------------------------------------------------------------

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()) {
  // Every GET path reaches handle(); the route table, not the server, decides which paths get 404.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // The server's own 5 s for a write that the client does not take would cut
  // a large body off when a loaded machine leaves the client that long without
  // reading; the replies' own pacing and cuts are what a test sets.
  server_->set_write_timeout(std::chrono::seconds(120));
  // Lets the system pick a free loopback port, so tests running side by side need no fixed port.
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake back end: cannot bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // handle() can run on several server threads at once, which is why routes_ and requests_ are
  // touched only under mutex_.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that reaches the server before its accept loop has started is
  // lost, and the loop then never ends: return only once it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() { stop(); }

// Setting stopping_ and notifying first ends any pause() in progress, so delayed replies and paced
// bodies return at once instead of holding up the server's stop and the join for their full delay.
void FakeBackend::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeBackend::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeBackend::route(std::string_view path, Reply reply) {
  // Each call returns a copy of the same reply, whatever the request or call number.
  route(path, [reply = std::move(reply)](const RecordedRequest&, std::size_t) { return reply; });
}

void FakeBackend::route(std::string_view path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replacing a path resets its served count, so the nth argument starts again at 0 for the new
  // handler.
  routes_.insert_or_assign(std::string(path), Programmed{std::move(handler), 0});
}

void FakeBackend::archive(std::string_view path, std::string bytes, RangeMode range) {
  // The range mode is chosen per archive, for example honoured, ignored or always answered with
  // 416.
  route(path, Reply::bytes(std::move(bytes)).with_range(range));
}

void FakeBackend::manifest(std::string_view version, std::string_view download_url,
                           std::optional<std::string> sha256, std::optional<std::uint64_t> size_bytes,
                           std::string_view archive_type, std::string_view platform) {
  // ordered_json keeps keys in the order set here, so the served text is predictable; an absent
  // sha256 or size becomes JSON null rather than a missing key.
  nlohmann::ordered_json doc;
  doc["platform"] = platform;
  doc["version"] = version;
  doc["downloadUrl"] = download_url;
  doc["sha256"] = sha256 ? nlohmann::ordered_json(*sha256) : nlohmann::ordered_json(nullptr);
  doc["sizeBytes"] = size_bytes ? nlohmann::ordered_json(*size_bytes) : nlohmann::ordered_json(nullptr);
  doc["archiveType"] = archive_type;
  // Each call replaces the manifest route and resets its count.
  route(kManifestPath, Reply::json(doc.dump()));
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while more requests arrive.
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

bool FakeBackend::wait_for_requests(std::string_view path, std::size_t n,
                                    std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock at the start and on each notify from handle(), so
  // requests recorded before the wait began still count; false means within passed with fewer than
  // n requests to path.
  return changed_.wait_for(lock, within, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const auto& r) { return r.path == path; })) >= n;
  });
}

// True when the delay ran out, false when stop() came first; a zero or negative delay returns true
// at once without locking.
bool FakeBackend::pause(std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return true;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

namespace {

// Same case-insensitive, first-match lookup as RecordedRequest::header, but over the programmed
// reply's headers, so If-Range is checked against the ETag and Last-Modified the test set.
std::optional<std::string> reply_header(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// A strong entity tag must equal the reply's ETag; a date must equal its
// Last-Modified. A weak tag never matches.
bool if_range_matches(const std::string& validator, const Reply& reply) {
  if (validator.starts_with("W/")) return false;
  if (validator.starts_with("\"")) return reply_header(reply, "ETag") == validator;
  // Anything not starting with a quote is taken as a date and compared as exact text, with no date
  // parsing.
  return reply_header(reply, "Last-Modified") == validator;
}

}  // namespace

// Records the request, picks its route and call number, waits out any delay, then answers with the
// programmed status and headers, or with 206 or 416 when a range applies, and sends the body slice
// through a provider.
void FakeBackend::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  recorded.raw_target = req.target;
  // The raw query is everything after the first '?' of the target, undecoded; without a '?' it
  // stays empty and split_query yields no pairs.
  if (auto q = req.target.find('?'); q != std::string::npos) recorded.raw_query = req.target.substr(q + 1);
  recorded.query = split_query(recorded.raw_query);
  for (const auto& [key, value] : req.headers) {
    // The server adds these about the connection; they were not sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(key, value);
  }

  // The library's own Range slicing is unreliable (a start past the end gets a
  // 206 with a bogus length), so ranges are served here and hidden from it.
  const_cast<httplib::Request&>(req).ranges.clear();

  Handler handler;
  std::size_t nth = 0;
  {
    // The request is recorded before the route lookup, so requests that get 404 are recorded too.
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    auto it = routes_.find(recorded.path);
    if (it != routes_.end()) {
      handler = it->second.handler;
      // The post-increment hands this request the count before it, so the first call to a route
      // sees nth 0.
      nth = it->second.served++;
    }
  }
  // Notified outside the lock; this wakes wait_for_requests.
  changed_.notify_all();

  if (!handler) {
    res.status = 404;
    res.set_content("no route", "text/plain");
    return;
  }
  // The handler runs outside the lock, so a slow handler holds up only its own request.
  Reply reply = handler(recorded, nth);
  // A stop during the delay answers 503 with no body, so shutdown is not held up.
  if (!pause(reply.delay_before_headers)) {
    res.status = 503;
    return;
  }

  const std::uint64_t total = reply.body.size();
  std::uint64_t first = 0;
  std::uint64_t length = total;
  res.status = reply.status;
  // Programmed headers are set before range handling, so a 206 or 416 keeps them, with
  // Content-Range added.
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);

  auto range_header = recorded.header("Range");
  // If-Range: the range applies only while the validator still names this
  // body; otherwise the whole body goes out with the programmed status.
  if (range_header && reply.range == RangeMode::Honour) {
    if (auto validator = recorded.header("If-Range")) {
      if (!if_range_matches(*validator, reply)) range_header.reset();
    }
  }
  // Under Ignore this block is skipped and the full body goes out with the programmed status.
  if (range_header && reply.range != RangeMode::Ignore) {
    auto range = parse_single_range(*range_header);
    bool satisfiable = false;
    if (reply.range == RangeMode::Honour && range) {
      if (range->first) {
        first = *range->first;
        // Example with total 500: "bytes=100-999" clips last to 499, giving length 400 and
        // Content-Range bytes 100-499/500; "bytes=600-" starts past the end and is unsatisfiable.
        std::uint64_t last = range->last ? std::min<std::uint64_t>(*range->last, total == 0 ? 0 : total - 1)
                                         : (total == 0 ? 0 : total - 1);
        satisfiable = first < total;
        length = satisfiable ? last - first + 1 : 0;
      } else {
        // A suffix longer than the body takes all of it: "bytes=-800" on 500 bytes gives first 0
        // and length 500; on an empty body the suffix is 0 and the range is refused.
        std::uint64_t suffix = std::min<std::uint64_t>(*range->last, total);
        satisfiable = suffix > 0;
        first = total - suffix;
        length = suffix;
      }
    }
    // Always416 refuses any request carrying Range; otherwise only a parsed but unsatisfiable
    // range gets 416, with the size-only Content-Range form.
    if (reply.range == RangeMode::Always416 || (range && !satisfiable)) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      res.set_content("", reply.content_type);
      return;
    }
    // A malformed Range header is treated as absent: the whole body goes out with the programmed
    // status.
    if (range) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(first + length - 1) + "/" + std::to_string(total));
    } else {
      first = 0;
      length = total;
    }
  }

  // An empty body needs no provider, pacing or cut.
  if (length == 0) {
    res.set_content("", reply.content_type);
    return;
  }

  // The body goes out through a provider so that it can be paced and cut.
  auto body = std::make_shared<std::string>(reply.body.substr(first, length));
  // limit is how many bytes of the slice are sent; cut is true only when that stops short of the
  // slice's end, and it decides whether reaching limit ends the body or drops the connection.
  // Example: a 1000-byte slice with cut_after 300 sends 300 bytes, then aborts.
  const std::size_t limit = reply.cut_after_bytes ? std::min<std::size_t>(*reply.cut_after_bytes, body->size())
                                                  : body->size();
  const bool cut = reply.cut_after_bytes && *reply.cut_after_bytes < body->size();
  const std::size_t chunk = reply.chunk_size == 0 ? body->size() : reply.chunk_size;
  const auto chunk_delay = reply.chunk_delay;
  if (reply.chunked_encoding) {
    res.set_chunked_content_provider(
        reply.content_type, [this, body, limit, cut, chunk, chunk_delay](std::size_t offset, httplib::DataSink& sink) {
          // At limit a cut reply aborts without the terminating chunk; otherwise done() ends the
          // chunked body normally.
          if (offset >= limit) {
            if (cut) return false;
            sink.done();
            return true;
          }
          // offset counts bytes already written, so the first chunk goes out at once and each
          // later one waits chunk_delay first; a stop during that wait aborts the body.
          if (offset > 0 && !pause(chunk_delay)) return false;
          std::size_t n = std::min(chunk, limit - offset);
          return sink.write(body->data() + offset, n);
        });
    return;
  }
  // The declared length is the full slice even when cut, so a cut client receives fewer bytes than
  // Content-Length announced.
  res.set_content_provider(
      body->size(), reply.content_type,
      [this, body, limit, cut, chunk, chunk_delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= limit) {
          // Returning false makes the server drop the connection mid-body.
          return !cut;
        }
        if (offset > 0 && !pause(chunk_delay)) return false;
        std::size_t n = std::min(chunk, limit - offset);
        return sink.write(body->data() + offset, n);
      });
}

}  // namespace korvel_test_support
