// Libraries that load on first use: the lookup gives the library's own
// function, and a missing library or function ends the process as the
// dynamic loader does at start.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "deferred/library.hpp"

namespace {

using korvel_openclaw_runtime::deferred::Library;

TEST(DeferredLibrary, GivesTheLibrarysOwnFunction) {
  static constinit Library zlib{"libz.so.1"};
  const auto version = zlib.function<const char* (*)()>("zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()), std::string(zlibVersion()));
  // Loaded once: a second lookup is the same function.
  EXPECT_EQ(zlib.function<const char* (*)()>("zlibVersion"), version);
}

struct Missing {
  const char* name;
  const char* soname;
  const char* function;
  const char* line;  // what standard error must match
};

class DeferredLibraryMissing : public ::testing::TestWithParam<Missing> {};

TEST_P(DeferredLibraryMissing, EndsWithStatus127AndOneLineThatNamesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Missing& c = GetParam();
  EXPECT_EXIT(
      {
        Library library{c.soname};
        (void)library.symbol(c.function);
      },
      ::testing::ExitedWithCode(127), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredLibraryMissing,
    ::testing::Values(Missing{"Library", "libkorvel-absent.so.0", "anything",
                              ": error while loading shared libraries: libkorvel-absent\\.so\\.0: cannot open shared "
                              "object file: No such file or directory\n$"},
                      Missing{"Function", "libz.so.1", "korvel_absent",
                              ": symbol lookup error: .*undefined symbol: korvel_absent\n$"}),
    [](const auto& test) { return std::string(test.param.name); });

// libcurl's curl_easy_setopt takes its one value through "...", read as the
// option number's range says: long, object pointer, function pointer, off_t,
// blob. Ours forwards it by that range, so every range goes through here.

CURLcode setopt_refusal(CURLoption option, auto accepted, auto refused, CURLcode* accepted_result) {
  CURL* easy = curl_easy_init();
  *accepted_result = curl_easy_setopt(easy, option, accepted);
  CURLcode result = curl_easy_setopt(easy, option, refused);
  curl_easy_cleanup(easy);
  return result;
}

// libcurl checks what it is given: a value it refuses must come back refused,
// and one it takes, taken; so the value and the answer both went through.
TEST(DeferredCurl, SetoptHandsLibcurlTheValueOfEveryOptionTypeRange) {
  const std::string too_long(8'000'001, 'a');  // above libcurl's limit for any one input
  curl_blob small{const_cast<char*>("pem"), 3, CURL_BLOB_COPY};
  curl_blob huge{const_cast<char*>(too_long.data()), too_long.size(), CURL_BLOB_NOCOPY};
  CURLcode accepted = CURLE_OK;

  // -2^32 + 5: refused whole, taken were it cut to its lower half.
  constexpr long kNegativeAbove32Bits = -4'294'967'291L;
  EXPECT_EQ(setopt_refusal(CURLOPT_MAXREDIRS, 5L, kNegativeAbove32Bits, &accepted), CURLE_BAD_FUNCTION_ARGUMENT)
      << "long";
  EXPECT_EQ(accepted, CURLE_OK) << "long";
  EXPECT_EQ(setopt_refusal(CURLOPT_USERAGENT, "agent", too_long.c_str(), &accepted), CURLE_BAD_FUNCTION_ARGUMENT)
      << "object pointer";
  EXPECT_EQ(accepted, CURLE_OK) << "object pointer";
  EXPECT_EQ(setopt_refusal(CURLOPT_MAXFILESIZE_LARGE, curl_off_t{100}, curl_off_t{kNegativeAbove32Bits}, &accepted),
            CURLE_BAD_FUNCTION_ARGUMENT)
      << "off_t";
  EXPECT_EQ(accepted, CURLE_OK) << "off_t";
  EXPECT_EQ(setopt_refusal(CURLOPT_SSLCERT_BLOB, &small, &huge, &accepted), CURLE_BAD_FUNCTION_ARGUMENT) << "blob";
  EXPECT_EQ(accepted, CURLE_OK) << "blob";
}

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Runs one transfer to its end through the multi interface the program uses.
CURLcode perform(CURL* easy) {
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode result = CURLE_RECV_ERROR;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

// And what it was given is what a request carries: values that need all of
// their 64 bits among them.
TEST(DeferredCurl, SetoptValuesReachTheRequest) {
  httplib::Server server;
  std::mutex mutex;
  std::map<std::string, std::string> seen;
  server.Get("/page", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    seen["User-Agent"] = request.get_header_value("User-Agent");
    seen["If-Modified-Since"] = request.get_header_value("If-Modified-Since");
    response.set_content("body", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound and listening already: a request waits in the backlog until served.
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page";
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "korvel-range-check");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20'000L);
  curl_easy_setopt(easy, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
  curl_easy_setopt(easy, CURLOPT_TIMEVALUE_LARGE, curl_off_t{4'294'967'301});  // 2^32 + 5 seconds
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode result = perform(easy);
  curl_easy_cleanup(easy);
  server.stop();
  serving.join();

  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(body, "body");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen["User-Agent"], "korvel-range-check");
  EXPECT_EQ(seen["If-Modified-Since"], "Sun, 07 Feb 2106 06:28:21 GMT");
}

}  // namespace
