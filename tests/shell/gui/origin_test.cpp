#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// A page of another origin on loopback, for frames and navigations.
class ForeignSite {
 public:
  ForeignSite() {
    server_.Get("/frame.html", [this](const httplib::Request&, httplib::Response& res) {
      ++frame_requests;
      res.set_content(frame_page(), "text/html");
    });
    server_.Get("/top.html", [this](const httplib::Request&, httplib::Response& res) {
      ++top_requests;
      res.set_content("<html><body>foreign top</body></html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, which would leave it running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> top_requests{0};
  std::atomic<int> frame_requests{0};

  // Posts to the handler directly, with and without a guessed token, and
  // tells the parent what came back.
  static std::string frame_page() {
    return R"(<html><body><script>
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel;
      const settle = (p) => p.then(v => ({ok: v}), e => ({err: String(e && e.message || e)}));
      (async () => {
        const out = {hasApi: !!window.__KORVEL__, hasHandler: !!h};
        if (h) {
          // As the application's page writes its messages: JSON text.
          out.plain = await settle(h.postMessage(JSON.stringify({cmd: "secret", args: {}})));
          out.guessed = await settle(h.postMessage(JSON.stringify({cmd: "secret", args: {}, token: "00000000000000000000000000000000"})));
        }
        window.parent.postMessage({frame: location.protocol, out}, "*");
      })();
    </script></body></html>)";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Origin, OnlyTheApplicationsTopFrameReachesTheBridge) {
  ForeignSite site;
  std::atomic<int> secret_calls{0};
  Harness h;
  h.handler = [&](App&, CommandCall& call) {
    if (call.name != "secret") return false;
    ++secret_calls;
    call.reply->resolve("secret answered");
    return true;
  };
  std::string frames = "<iframe src='" + site.url("/frame.html") + "'></iframe><iframe src='/frame.html'></iframe>";
  std::string body = R"JS(
    const reports = [];
    window.addEventListener("message", (e) => reports.push(e.data));
    for (let i = 0; i < 300 && reports.length < 1; ++i) await sleep(100);
    await sleep(1000);  // room for a frame that should not be there
    const own = await settle(K.invoke("secret"));
    reports.sort((a, b) => a.frame.localeCompare(b.frame));
    return {own, reports};
  )JS";
  auto ctx = page_context(test_page(body, frames), std::make_shared<ListAuthority>(std::vector<std::string>{}),
                          {{"/frame.html", {ForeignSite::frame_page(), "text/html"}}});
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["own"]["ok"], "secret answered");
  // Frames are held on the application's origin like the main frame: the
  // foreign one is never loaded, and the network never asked for it.
  ASSERT_EQ(r["reports"].size(), 1u) << r.dump();
  EXPECT_EQ(r["reports"][0]["frame"], "korvel-app:");
  EXPECT_EQ(site.frame_requests.load(), 0);
  const std::string refused = "command refused: not sent by an application page";
  for (const auto& rep : r["reports"]) {
    // A same-origin sub-frame gets neither the API nor the handler, which
    // lives in the bridge's own world; were it there, a post would be refused.
    EXPECT_FALSE(rep["out"]["hasApi"].get<bool>()) << rep.dump();
    EXPECT_FALSE(rep["out"]["hasHandler"].get<bool>()) << rep.dump();
    for (const char* post : {"plain", "guessed"}) {
      if (rep["out"].contains(post)) {
        EXPECT_EQ(rep["out"][post]["err"], refused) << rep.dump();
      }
    }
  }
  EXPECT_EQ(secret_calls.load(), 1);
}

TEST(Origin, TheMainFrameStaysOnTheApplicationsOrigin) {
  ForeignSite site;
  Harness h;
  std::string body = "location.href = '" + site.url("/top.html") + R"JS(';
    await sleep(1500);
    window.open(")JS" + site.url("/top.html") + R"JS(");
    await sleep(300);
    return {still: location.href};
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(out.report["result"]["still"], "korvel-app://localhost/index.html");
}

// Whatever the page does, its window keeps the application's page: a
// navigation of the main frame to any other origin (or to the own origin
// spelt otherwise) is refused before it starts, so the page goes on running
// and nothing is asked of the network.
TEST(Origin, TheMainFrameCannotBeNavigatedOutOfTheApplication) {
  ForeignSite site;
  Harness h;
  h.handler = [](App&, CommandCall& call) {
    if (call.name != "secret") return false;
    call.reply->resolve("still served");
    return true;
  };
  // (The engine lower-cases a scheme itself, so "KORVEL-APP://localhost/"
  // is the own page and would reload it.)
  json targets = {"about:blank", "about:srcdoc", "korvel-app://LOCALHOST/", "korvel-app://Localhost/index.html",
                  "korvel-app://localhost:81/index.html", site.url("/top.html"), "data:text/html,<p>data</p>"};
  std::string body = "const targets = " + targets.dump() + R"JS(;
    const seen = [];
    for (const target of targets) {
      location.href = target;
      await sleep(600);
      seen.push(location.href);
    }
    const link = document.createElement("a");
    link.href = targets[5];
    document.body.appendChild(link);
    link.click();
    await sleep(600);
    location.replace("about:blank");
    await sleep(600);
    seen.push(location.href);
    return {seen, own: await K.invoke("secret")};
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  for (const auto& seen : r["seen"]) EXPECT_EQ(seen, "korvel-app://localhost/index.html") << r.dump();
  EXPECT_EQ(r["own"], "still served");
  EXPECT_EQ(site.top_requests.load(), 0);
}

TEST(Origin, OtherHostsOfTheSchemeAreNotServed) {
  Harness h;
  std::string body = R"JS(
    const other = await settle(fetch("korvel-app://evil/index.html").then(r => r.status));
    const port = await settle(fetch("korvel-app://localhost:81/index.html").then(r => r.status));
    const own = await settle(fetch("/index.html").then(r => r.headers.get("content-type")));
    const missing = await settle(fetch("/missing.js").then(r => r.status));
    return {other, port, own, missing};
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_TRUE(r["other"].contains("err")) << r.dump();
  EXPECT_TRUE(r["port"].contains("err")) << r.dump();
  EXPECT_EQ(r["own"]["ok"], "text/html");
  EXPECT_TRUE(r["missing"].contains("err")) << r.dump();
}

}  // namespace
}  // namespace korvel_shell_test
