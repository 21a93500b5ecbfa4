// The window's bridge adapter: a slow handler never holds the main loop, answers come back on
// the main loop's thread, and a drained bridge delivers nothing more.
#include "common/webview/async_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/webview/bridge_scheme_url.h"
#include "common/webview/page_request_cap.h"

namespace lumen::webview {
namespace {

using namespace std::chrono_literals;

// An interceptor that takes its time on a thread of its own, as the flavours' cores do, and
// answers with the URL it was given.
class SlowCore : public lumen::net::Interceptor {
 public:
  explicit SlowCore(std::chrono::milliseconds delay) : delay_(delay) {}
  ~SlowCore() override {
    for (auto& t : threads_) t.join();
  }
  void Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) override {
    threads_.emplace_back([this, request = std::move(request), done = std::move(done)] {
      std::this_thread::sleep_for(delay_);
      ++calls;
      if (request.url.find("decline") != std::string::npos) return done(lumen::net::Declined{});
      lumen::net::BridgeAnswer answer;
      answer.body = request.method + " " + request.url + " " + request.body;
      done(std::move(answer));
    });
  }
  bool Claims(const std::string&) const override { return true; }
  std::atomic<int> calls{0};

 private:
  std::chrono::milliseconds delay_;
  std::vector<std::thread> threads_;
};

// Runs the default main context until `done` or the limit; returns the loop's iterations.
int RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int iterations = 0;
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
    ++iterations;
  }
  return iterations;
}

TEST(AsyncBridge, TheMainLoopKeepsTurningWhileAHandlerRuns) {
  SlowCore core(300ms);
  AsyncBridge bridge(core);
  int ticks = 0;
  guint timer = g_timeout_add(10, [](gpointer n) -> gboolean { ++*static_cast<int*>(n); return G_SOURCE_CONTINUE; }, &ticks);

  std::vector<std::string> answers;
  std::thread::id answeredOn;
  bridge.Submit({"POST", "http://localhost/ferrolinksvc/platform", {}, "body"},
                [&](lumen::net::Outcome outcome) {
                  answeredOn = std::this_thread::get_id();
                  answers.push_back(std::get<lumen::net::BridgeAnswer>(outcome).body);
                });
  bridge.Submit({"GET", "http://localhost/decline", {}, ""}, [&](lumen::net::Outcome outcome) {
    answers.push_back(std::holds_alternative<lumen::net::Declined>(outcome) ? "declined" : "answered");
  });
  const int finishedBeforeSubmitReturned = core.calls.load();
  RunUntil([&] { return answers.size() == 2; }, 5s);
  g_source_remove(timer);

  EXPECT_EQ(finishedBeforeSubmitReturned, 0);  // Submit never waits for the 300 ms handler
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(std::find(answers.begin(), answers.end(), "POST http://localhost/ferrolinksvc/platform body"),
            answers.end());
  EXPECT_NE(std::find(answers.begin(), answers.end(), "declined"), answers.end());
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_GT(ticks, 0);  // the timer kept firing while the handlers ran
}

TEST(AsyncBridge, ADrainedBridgeTakesAndDeliversNothingMore) {
  SlowCore core(200ms);
  AsyncBridge bridge(core);
  bool delivered = false;
  bridge.Submit({"GET", "http://localhost/ferrolinksvc/platform", {}, ""},
                [&](lumen::net::Outcome) { delivered = true; });
  EXPECT_FALSE(bridge.Drain(10ms));  // still inside the handler
  EXPECT_TRUE(bridge.Drain(2s));
  bridge.Submit({"GET", "http://localhost/ferrolinksvc/geolocation", {}, ""},
                [&](lumen::net::Outcome) { delivered = true; });
  RunUntil([] { return false; }, 300ms);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(core.calls.load(), 1);
}

TEST(BridgeSchemeUrl, CarriesTheOriginalUrlByteForByte) {
  for (const std::string url : {"http://localhost/ferrolinksvc/platform",
                                "http://h:8080/ferrolinksvc/download/http://x/a b.exe?timeout=30",
                                "http://h/ferrolinksvc/registry/value/HKEY_CURRENT_USER/A%20B=1=2#frag",
                                "http://h/ferrolinksvc/file/exists/C%3A%2Fa/\xc3\xa9"}) {
    const std::string scheme = ToBridgeSchemeUrl(url);
    EXPECT_EQ(scheme.rfind("lumen-bridge://request/", 0), 0u);
    EXPECT_EQ(scheme.find_first_of("?# "), std::string::npos) << scheme;
    EXPECT_EQ(FromBridgeSchemeUrl(scheme), url);
  }
  EXPECT_EQ(FromBridgeSchemeUrl("lumen-bridge://other/x"), std::nullopt);
  EXPECT_EQ(FromBridgeSchemeUrl("http://localhost/ferrolinksvc/platform"), std::nullopt);
}

TEST(BridgeSchemeUrl, CarriesTheKeyAndTheBodysToken) {
  const std::string url = "http://localhost/ferrolinksvc/platform?a=b/c";
  const auto plain = ParseBridgeSchemeUrl(ToBridgeSchemeUrl(url));
  const auto vouched = ParseBridgeSchemeUrl(ToBridgeSchemeUrl(url, "k3y", "t0k-en"));
  ASSERT_TRUE(plain && vouched);
  EXPECT_EQ(ToBridgeSchemeUrl(url, "k3y", "t0k-en").rfind("lumen-bridge://body/k3y:t0k-en/", 0), 0u);
  EXPECT_EQ(plain->original, url);
  EXPECT_EQ(plain->bodyKey, "");
  EXPECT_EQ(plain->bodyToken, "");
  EXPECT_EQ(vouched->original, url);
  EXPECT_EQ(vouched->bodyKey, "k3y");
  EXPECT_EQ(vouched->bodyToken, "t0k-en");
  // A page that names a body address without the token's separator names a key alone.
  const auto guessed = ParseBridgeSchemeUrl("lumen-bridge://body/guessed/http%3A%2F%2Fh%2F");
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->bodyKey, "guessed");
  EXPECT_EQ(guessed->bodyToken, "");
  // Only the two forms the extension makes are read back; a body address needs a key.
  EXPECT_EQ(ParseBridgeSchemeUrl("lumen-bridge://body//http%3A%2F%2Fh%2F"), std::nullopt);
  EXPECT_EQ(ParseBridgeSchemeUrl("lumen-bridge://body/http%3A%2F%2Fh%2F"), std::nullopt);
  EXPECT_EQ(ParseBridgeSchemeUrl("lumen-bridge://bodyx/k/x"), std::nullopt);
  EXPECT_EQ(ParseBridgeSchemeUrl("lumen-bridge://Body/k/x"), std::nullopt);
}

// A page's requests past the cap are refused while the ones inside hold their slots, and each
// slot given back lets exactly one more in; other pages are not touched.
TEST(PageRequestCap, CountsEachPagesRequestsInsideTheBridge) {
  PageRequestCap cap(3);
  std::vector<PageRequestCap::Slot> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(cap.Take(7));
    ASSERT_TRUE(held.back()) << i;  // the third, just inside
  }
  EXPECT_FALSE(cap.Take(7));  // just outside
  EXPECT_EQ(cap.InFlight(7), 3u);
  PageRequestCap::Slot other = cap.Take(8);
  EXPECT_TRUE(other);
  // A slot shared by several holders (a request's completion and its network fetch) counts once.
  PageRequestCap::Slot copy = held[0];
  held[0].reset();
  EXPECT_FALSE(cap.Take(7));
  copy.reset();
  EXPECT_EQ(cap.InFlight(7), 2u);
  PageRequestCap::Slot again = cap.Take(7);
  EXPECT_TRUE(again);
  EXPECT_FALSE(cap.Take(7));
}

TEST(PageRequestCap, SlotsOutliveTheCap) {
  PageRequestCap::Slot slot;
  {
    PageRequestCap cap(1);
    slot = cap.Take(1);
    ASSERT_TRUE(slot);
  }
  slot.reset();  // gives back to counts that the cap no longer owns alone
}

}  // namespace
}  // namespace lumen::webview
