/*
 * Exercises the shared request router, the URL protocol and interceptor built on it, and the URL
 * string helpers. Handlers register on the one router that sharedRouter() hands out, and the
 * fixture empties it before and after each test so no test sees another's handlers. Routing takes
 * the text after the first "/ferrolinksvc" in the URL and gives it to the first listed handler
 * whose path is a case-insensitive prefix of it. The protocol and interceptor tests then check how
 * that handler's answer, its absence or its exception reaches a client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/internal_failure.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/bridge/qsb_request_router.h"
#include "mac/bridge/url_string_additions.h"

namespace lumen::mac {
namespace {

// A handler that answers with its own path, so a test sees which one the router chose.
class NamedHandler : public QSBRequestHandlerBase {
 public:
  // With raise set, processRequest throws InternalFailure, which the protocol reports as a 500.
  // With answer cleared it returns nullptr, as a handler that declines to answer.
  explicit NamedHandler(std::string path, bool raise = false, bool answer = true)
      : QSBRequestHandlerBase(std::move(path)), raise_(raise), answer_(answer) {}
  QSBResponsePtr processRequest(const URLRequest& request) override {
    // Counted on every call, before either failure mode, so a test can tell which handler the
    // router picked even when it answers nothing.
    ++calls;
    lastBody = request.body;
    if (raise_) throw InternalFailure("Method is not GET");
    if (!answer_) return nullptr;
    // The "text/x-handler" content type is what the protocol tests later find in the Content-Type
    // header.
    return QSBRequestResponse::initWithContentTypeData(std::string("text/x-handler"), path());
  }
  std::atomic<int> calls{0};
  std::string lastBody;  // of the last request it was given

 private:
  bool raise_, answer_;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No user defaults here: debug logging stays off.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/nonexistent-lumen-test", 1), 0);
    // The router outlives each test, so handlers left by an earlier test would otherwise take part
    // in routing here.
    router().reset();
  }
  void TearDown() override { router().reset(); }
  static QSBRequestRouter& router() { return QSBRequestRouter::sharedRouter(); }
  std::shared_ptr<NamedHandler> Add(const std::string& path) {
    auto h = std::make_shared<NamedHandler>(path);
    router().registerHandler(h);
    return h;
  }
  static std::string Route(const std::string& url) {
    URLRequest r;
    r.url = url;
    auto response = router().processRequest(r);
    // Folding "no response" into the string "(none)" lets the routing tables compare either
    // outcome with a single EXPECT_EQ.
    return response ? response->data() : "(none)";
  }
};

TEST_F(RouterTest, OrdersLongestFirstThenAlphabetically) {
  const char* id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  for (const char* p : {"/file/exists", "/platform", "/bundle/version", "/system", "/device/usbmode",
                        "/device/model", "/download", "/web/browse", "/shortcut", "/launch", "/geolocation"})
    Add(p);
  Add(std::string("/download/progress/") + id);
  Add(std::string("/download/cancel/") + id);
  std::vector<std::string> order;
  for (const auto& h : router().handlers()) order.push_back(h->path());
  // The expected order is longest path first, with equal lengths sorted alphabetically. For
  // example, "/bundle/version" and "/device/usbmode" are both 15 characters, so "b" puts the first
  // ahead. "/download", "/platform" and "/shortcut" are all 9 characters and keep alphabetical
  // order. The progress path sorts before the cancel path because it is longer.
  const std::vector<std::string> expected = {
      std::string("/download/progress/") + id, std::string("/download/cancel/") + id,
      "/bundle/version", "/device/usbmode", "/device/model", "/file/exists", "/geolocation", "/web/browse",
      "/download", "/platform", "/shortcut", "/launch", "/system"};
  EXPECT_EQ(order, expected);
}

TEST_F(RouterTest, RoutesOnTheFirstCaseInsensitivePrefixAfterTheServicePath) {
  const std::string id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  Add("/download");
  Add("/download/progress/" + id);
  Add("/file/exists");
  Add("/platform");
  // Because longer paths come first, "/download/progress/<id>" wins over "/download" when the id
  // matches. With "AAAA" in its place, only "/download" is still a prefix. "platformX" and
  // "platform?x" match because only a prefix is needed. The handler part is compared without case,
  // but the service path itself is not.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost/ferrolinksvc/platform", "/platform"},
      {"http://localhost/ferrolinksvc/platformX", "/platform"},
      {"http://localhost/ferrolinksvc/platform?x", "/platform"},
      {"http://localhost/ferrolinksvc/FILE/EXISTS?x", "/file/exists"},
      {"https://other.example:8443/a/b/ferrolinksvc/platform", "/platform"},
      // Only the first occurrence of the service path counts.
      {"http://h/ferrolinksvc/x/ferrolinksvc/platform", "(none)"},
      {"http://localhost/ferrolinksvc/download/progress/" + id + "?t=1", "/download/progress/" + id},
      {"http://localhost/ferrolinksvc/download/progress/AAAA", "/download"},
      {"http://localhost/ferrolinksvc/unknown", "(none)"},
      {"http://localhost/ferrolinksvc/plat", "(none)"},
      {"http://localhost/ferrolinksvc/platforn", "(none)"},  // every character of the prefix counts
      {"http://localhost/ferrolinksvc", "(none)"},
      {"http://localhost/FERROLINKSVC/platform", "(none)"},
  };
  for (const auto& [url, chosen] : cases) EXPECT_EQ(Route(url), chosen) << url;
}

TEST_F(RouterTest, ChosenHandlerThatAnswersNothingEndsTheWalk) {
  // "/platformx" has 10 characters, so it sorts ahead of "/platform" and matches "platformX"
  // without regard to case. Its nullptr answer is final, and the router does not go on to the
  // shorter match.
  auto silent = std::make_shared<NamedHandler>("/platformx", false, false);
  router().registerHandler(silent);
  auto platform = Add("/platform");
  EXPECT_EQ(Route("http://h/ferrolinksvc/platformX"), "(none)");
  EXPECT_EQ(silent->calls, 1);
  EXPECT_EQ(platform->calls, 0);
}

TEST_F(RouterTest, DuplicatesAndUnlistedHandlersLeaveTheListAsItWas) {
  auto a = Add("/a");
  // Registering the same object a second time keeps a single entry.
  router().registerHandler(a);
  EXPECT_EQ(router().handlers().size(), 1u);
  auto b = Add("/a");  // another object with the same path is listed too
  EXPECT_EQ(router().handlers().size(), 2u);
  // Removal goes by object identity, not by path, so removing b leaves a. The second removal of b
  // finds nothing and does nothing.
  router().unregisterHandler(b);
  router().unregisterHandler(b);
  ASSERT_EQ(router().handlers().size(), 1u);
  EXPECT_EQ(router().handlers()[0], a);
  EXPECT_THROW(router().registerHandler(nullptr), InternalFailure);
  EXPECT_THROW(router().unregisterHandler(nullptr), InternalFailure);
}

// A handler that registers and removes handlers while routing holds the lock, as the download
// handler does.
class RegisteringHandler : public QSBRequestHandlerBase {
 public:
  RegisteringHandler() : QSBRequestHandlerBase("/download") {}
  QSBResponsePtr processRequest(const URLRequest&) override {
    auto& r = QSBRequestRouter::sharedRouter();
    added = std::make_shared<NamedHandler>("/download/progress/X");
    r.registerHandler(added);
    // Of the two listed handlers, "/download/progress/X" is longer and sorts first, so back() is
    // this handler itself.
    r.unregisterHandler(r.handlers().back());  // itself: still alive until it returns
    return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", 0}});
  }
  std::shared_ptr<NamedHandler> added;
};

TEST_F(RouterTest, HandlerMayChangeTheListDuringItsCall) {
  auto h = std::make_shared<RegisteringHandler>();
  router().registerHandler(h);
  // After this reset, the router holds the only reference, so the call below removes the last
  // owner of the handler that is running.
  h.reset();
  EXPECT_EQ(Route("http://h/ferrolinksvc/download?u"), "{\n \"status\" : 0}");
  // Only the handler added during the call remains, and the next route reaches it.
  ASSERT_EQ(router().handlers().size(), 1u);
  EXPECT_EQ(Route("http://h/ferrolinksvc/download/progress/X"), "/download/progress/X");
}

TEST_F(RouterTest, RoutingIsSerialisedAcrossThreads) {
  // Each handler call checks that no other call runs at the same time.
  class Exclusive : public QSBRequestHandlerBase {
   public:
    Exclusive() : QSBRequestHandlerBase("/x") {}
    QSBResponsePtr processRequest(const URLRequest&) override {
      // exchange returns the previous flag, so true means another call was still inside. The 1 ms
      // sleep widens that window across the 4 threads making 80 routes.
      if (inside.exchange(true)) overlap = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inside = false;
      return QSBRequestResponse::initWithErrorCodeMessageString(1, "");
    }
    std::atomic<bool> inside{false}, overlap{false};
  };
  auto h = std::make_shared<Exclusive>();
  router().registerHandler(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) Route("http://h/ferrolinksvc/x");
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(h->overlap);
}

TEST(RequestResponse, ThreeInitialisers) {
  // The error body carries only the code and never the message. A negative code is written as it
  // is.
  auto error = QSBRequestResponse::initWithErrorCodeMessageString(400, "missing path parameter");
  EXPECT_EQ(error->contentType(), "text/plain");
  EXPECT_EQ(error->data(), "{ 'error_response' : 400 }");
  EXPECT_EQ(QSBRequestResponse::initWithErrorCodeMessageString(-7, "")->data(), "{ 'error_response' : -7 }");
  auto json = QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", 0}});
  EXPECT_EQ(json->contentType(), "text/plain");
  EXPECT_EQ(json->data(), "{\n \"status\" : 0}");
  // Built with an explicit length so the embedded NUL byte is part of the data, which must come
  // back byte for byte.
  std::string bytes("a\0b", 3);
  auto raw = QSBRequestResponse::initWithContentTypeData(std::string("application/octet-stream"), bytes);
  EXPECT_EQ(raw->data(), bytes);
  // A missing content type or a missing dictionary is refused with InternalFailure rather than
  // producing an empty response.
  EXPECT_THROW(QSBRequestResponse::initWithContentTypeData(std::nullopt, ""), InternalFailure);
  EXPECT_THROW(QSBRequestResponse::initWithDictionaryForJSONResponse(std::nullopt), InternalFailure);
}

// Records the client callbacks in order.
class RecordingClient : public URLProtocolClient {
 public:
  void didReceiveResponse(const NSHTTPURLResponse& r, int policy) override {
    events.push_back("response " + std::to_string(r.statusCode()) + " policy " + std::to_string(policy));
    // The headers are kept whole so the success case can compare them exactly.
    headers = r.allHeaderFields();
  }
  void didLoadData(const std::string& data) override { events.push_back("data " + data); }
  void didFailWithError(const URLLoadError& e) override {
    events.push_back("failed " + e.domain + " " + std::to_string(e.code) + " " + e.url);
  }
  void didFinishLoading() override { events.push_back("finished"); }
  std::vector<std::string> events;
  HeaderFields headers;
};

TEST_F(RouterTest, ProtocolReportsAnswersAndFailuresInOrder) {
  Add("/ok");
  router().registerHandler(std::make_shared<NamedHandler>("/raise", true));
  struct Case {
    std::string url;
    std::vector<std::string> events;
  } cases[] = {
      {"http://h/ferrolinksvc/ok", {"response 200 policy 2", "data /ok", "finished"}},
      {"http://h/ferrolinksvc/unknown", {"failed NSCocoaErrorDomain 404 http://h/ferrolinksvc/unknown", "finished"}},
      {"http://h/ferrolinksvc/raise", {"failed NSCocoaErrorDomain 500 http://h/ferrolinksvc/raise", "finished"}},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    URLRequest r;
    r.url = c.url;
    CameraURLProtocol(r, client).startLoading();
    EXPECT_EQ(client.events, c.events) << c.url;
    if (c.url.ends_with("/ok")) {
      HeaderFields expected = {{"Content-Type", "text/x-handler"}, {"Status-Line", "HTTP/1.1 200 OK"}};
      EXPECT_EQ(client.headers, expected);
    }
  }
}

TEST_F(RouterTest, ClientFailureWhileReportingIsRaisedAfterFinished) {
  class Throwing : public RecordingClient {
    void didFailWithError(const URLLoadError& e) override {
      RecordingClient::didFailWithError(e);
      throw std::runtime_error("client");
    }
  } client;
  URLRequest r;
  r.url = "http://h/ferrolinksvc/none";
  // The client's exception leaves startLoading, but only after "finished" has also been delivered,
  // which the two recorded events confirm.
  EXPECT_THROW(CameraURLProtocol(r, client).startLoading(), std::runtime_error);
  ASSERT_EQ(client.events.size(), 2u);
  EXPECT_EQ(client.events.back(), "finished");
}

TEST_F(RouterTest, InterceptorAnswersFailsOrDeclines) {
  CameraURLProtocol::registerProtocol();
  CameraURLProtocol::registerProtocol();  // a second time changes nothing
  auto ok = Add("/ok");
  router().registerHandler(std::make_shared<NamedHandler>("/raise", true));
  MacInterceptor core;
  // Any host, port and leading path are accepted before the service path, but the uppercase
  // service path is not claimed.
  EXPECT_TRUE(core.Claims("http://anyhost:81/x/ferrolinksvc/ok"));
  EXPECT_FALSE(core.Claims("http://localhost/FERROLINKSVC/ok"));

  lumen::net::BridgeRequest req;
  req.method = "POST";
  req.url = "http://localhost/ferrolinksvc/ok";
  req.body = "posted";
  // std::get throws if the outcome is not an answer, which fails the test.
  auto answer = std::get<lumen::net::BridgeAnswer>(lumen::net::InterceptAndWait(core, req));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/ok");
  // Only a successful answer carries cors, and the interceptor adds Cache-Control: no-store to the
  // handler's headers.
  EXPECT_TRUE(answer.cors);
  EXPECT_EQ(ok->lastBody, "posted");
  lumen::net::Headers expected = {
      {"Content-Type", "text/x-handler"}, {"Status-Line", "HTTP/1.1 200 OK"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(answer.headers, expected);

  for (auto [url, code] : {std::pair{"http://localhost/ferrolinksvc/unknown", 404},
                           std::pair{"http://localhost/ferrolinksvc/raise", 500}}) {
    req.url = url;
    // The failure's status is the protocol error code, and the body is empty.
    auto failed = std::get<lumen::net::BridgeAnswer>(lumen::net::InterceptAndWait(core, req));
    EXPECT_EQ(failed.status, code) << url;
    EXPECT_TRUE(failed.body.empty());
    EXPECT_FALSE(failed.cors);
  }
  // A decline hands the request back whole, for the transport to send on.
  req.url = "http://localhost/other";
  auto outcome = lumen::net::InterceptAndWait(core, req);
  ASSERT_TRUE(std::holds_alternative<lumen::net::Declined>(outcome));
  const auto& back = std::get<lumen::net::Declined>(outcome).request;
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->url, req.url);
  EXPECT_EQ(back->body, "posted");
}

TEST(UrlStringAdditions, ParameterFollowingTheMarker) {
  // The marker is matched without case. Exactly one character after it is skipped, whatever it is,
  // and the rest is percent-decoded once, with "+" kept. For example, "?a+b%2520" gives "a+b%20".
  // An empty remainder, a broken escape, non-UTF-8 bytes or a missing marker all give nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://localhost/ferrolinksvc/launch?/Applications/Tool.app", "/Applications/Tool.app"},
      {"http://localhost/ferrolinksvc/LAUNCH=/a%20b", "/a b"},
      {"http://localhost/ferrolinksvc/launchX%C3%A9", "\xc3\xa9"},  // any one separator is skipped
      {"http://localhost/ferrolinksvc/launch", std::nullopt},
      {"http://localhost/ferrolinksvc/launch?", std::nullopt},
      {"http://localhost/ferrolinksvc/launch?%FF", std::nullopt},     // not UTF-8
      {"http://localhost/ferrolinksvc/launch?100%", std::nullopt},    // malformed escape
      {"http://localhost/ferrolinksvc/launch?a+b%2520", "a+b%20"},     // decoded once, "+" kept
      {"http://localhost/ferrolinksvc/other?x", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(UrlDecodedSubstringFollowingString(url, "/launch"), expected) << url;
}

TEST(UrlStringAdditions, UuidsAreFreshAndWellFormed) {
  // The form is uppercase hex, version digit 4 and a variant digit from 8 to B. The set then shows
  // that all 100 generated ids differ.
  std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = StringWithUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UrlStringAdditions, UrlEquality) {
  struct Case {
    std::string a;
    std::optional<std::string> b;
    bool equal;
  } cases[] = {
      {"http://h/a", std::string("http://h/a"), true},
      {"http://h/a", std::string("http://h/a?x"), false},
      {"file:///opt/app/bootstrap/Bootstrap.html", std::string("file:///opt/app/bootstrap/Bootstrap.html?x=1#top"), true},
      {"file:///opt/a%20b/", std::string("file:///opt/a b"), true},
      {"file:///opt/a", std::string("file:///opt/b"), false},
      {"file:///opt/a", std::string("http:///opt/a"), false},
      {"file:///opt/a", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEqualToURL(c.a, c.b), c.equal) << c.a << " vs " << c.b.value_or("nil");
}

}  // namespace
}  // namespace lumen::mac
