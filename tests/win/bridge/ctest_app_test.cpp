/*
 * Tests two steps of answering a browser request: FrameResponse turns a route's RequestResponse
 * into a network Outcome, either a BridgeAnswer or a Declined, and CTestAPP::Intercept runs a URL
 * through the bridge route table, optionally tracing it to stderr. Response builds the plain-text
 * inputs and HeaderOf reads one header back from an answer. The Intercept tests set
 * LUMEN_DEBUG_OUTPUT in the process environment and unset it afterwards, so later tests start with
 * it cleared.
 */
#include "win/bridge/ctest_app.h"
#include "win/host/bridge_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "tests/common/environment.h"

namespace lumen::win {
namespace {

using lumen::net::BridgeAnswer;
using lumen::net::Declined;
using lumen::net::Outcome;
using lumen::testing_support::SetEnvironment;
using lumen::testing_support::UnsetEnvironment;

// A null body leaves body empty, with no shared string at all; this is what the framing tests use
// to tell a declined response apart from one whose body is empty.
RequestResponse Response(int status, const char* body, const wchar_t* location = L"") {
  RequestResponse response;
  response.contentType = L"text/plain";
  response.status = status;
  response.location = location;
  if (body != nullptr) response.body = std::make_shared<const std::string>(body);
  return response;
}

// Returns the first header with exactly this name, or the "<absent>" marker, so a missing header
// never compares equal to a real value, including an empty one.
std::string HeaderOf(const BridgeAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// The reason is "OK" for every status that is not a redirect, even 400 and 500; redirects read
// "Redirect", carry Location instead of Content-Type, and drop any body.
TEST(Framing, AnswersWithStatusReasonHeadersAndBody) {
  const std::string body57(57, 'j');
  const struct {
    const char* name;
    RequestResponse response;
    int status;
    const char* reason;
    std::string content_type;
    std::string location;
    std::string body;
  } cases[] = {
      {"200 with a body", Response(200, body57.c_str()), 200, "OK", "text/plain", "<absent>", body57},
      {"400 error still reads OK", Response(400, "{\n}"), 400, "OK", "text/plain", "<absent>", "{\n}"},
      {"500 error still reads OK", Response(500, "e"), 500, "OK", "text/plain", "<absent>", "e"},
      {"empty body is an answer", Response(200, ""), 200, "OK", "text/plain", "<absent>", ""},
      {"redirect without body", Response(307, nullptr, L"http://127.0.0.1:9/start"), 307, "Redirect", "<absent>",
       "http://127.0.0.1:9/start", ""},
      {"redirect drops any body", Response(302, "ignored", L"/x"), 302, "Redirect", "<absent>", "/x", ""},
  };
  for (const auto& c : cases) {
    const Outcome outcome = FrameResponse(c.response);
    ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(outcome)) << c.name;
    const auto& answer = std::get<BridgeAnswer>(outcome);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
    EXPECT_EQ(HeaderOf(answer, "Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(HeaderOf(answer, "Location"), c.location) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    // Each answer has exactly one header: Content-Type for a body, Location for a redirect.
    EXPECT_EQ(answer.headers.size(), 1u) << c.name;
    EXPECT_TRUE(answer.cors) << c.name;
  }
}

// Without a body only statuses from 300 to 399 still become answers; 299 and 400 sit on either
// side of that range, and a default-constructed response is declined as well.
TEST(Framing, DeclinesWithoutBodyOutsideRedirects) {
  for (int status : {404, 200, 0, 299, 400}) {
    EXPECT_TRUE(std::holds_alternative<Declined>(FrameResponse(Response(status, nullptr)))) << status;
  }
  EXPECT_TRUE(std::holds_alternative<Declined>(FrameResponse(RequestResponse{})));
  EXPECT_TRUE(std::holds_alternative<BridgeAnswer>(FrameResponse(Response(300, nullptr))));
  EXPECT_TRUE(std::holds_alternative<BridgeAnswer>(FrameResponse(Response(399, nullptr))));
}

TEST(Intercept, WritesTheUrlThenCarriageReturnToTheDebuggerAndDispatches) {
  // With the switch on, Intercept writes each URL followed by a carriage return, with no newline,
  // and it does so whether or not a route answers.
  SetEnvironment("LUMEN_DEBUG_OUTPUT", "1");
  CTestAPP protocol{RouteTable(BridgeRoutes())};

  testing::internal::CaptureStderr();
  // The bundle version route answers 501 with an error document whose code is 0.
  const Outcome answered = protocol.Intercept("http://127.0.0.1:8080/app/ferrolinksvc/bundle/version/x");
  const Outcome declined = protocol.Intercept("http://127.0.0.1:8080/app/other.js");
  const std::string trace = testing::internal::GetCapturedStderr();
  UnsetEnvironment("LUMEN_DEBUG_OUTPUT");

  EXPECT_EQ(trace,
            "http://127.0.0.1:8080/app/ferrolinksvc/bundle/version/x\r"
            "http://127.0.0.1:8080/app/other.js\r");
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(answered));
  const auto& answer = std::get<BridgeAnswer>(answered);
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.reason, "OK");
  EXPECT_EQ(HeaderOf(answer, "Content-Type"), "text/plain");
  EXPECT_EQ(answer.body,
            "{\n    \"error_response\" : {\n        \"code\" : 0,\n        \"message\" : \"not implemented\"\n    }\n}");
  EXPECT_TRUE(std::holds_alternative<Declined>(declined));
  // CurrentResponse keeps the RequestResponse of the most recent dispatch; other.js matches no
  // route, so its 404 is what remains even though Intercept returned Declined.
  EXPECT_EQ(protocol.CurrentResponse().status, 404);  // the last request's answer
}

TEST(Intercept, DebuggerOutputIsSilentUnlessSwitchedOn) {
  // Unset, empty and "0" all count as off.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
    if (value == nullptr) {
      UnsetEnvironment("LUMEN_DEBUG_OUTPUT");
    } else {
      SetEnvironment("LUMEN_DEBUG_OUTPUT", value);
    }
    testing::internal::CaptureStderr();
    CTestAPP(RouteTable(BridgeRoutes())).Intercept("http://localhost/ferrolinksvc/platform");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (value ? value : "unset");
  }
  UnsetEnvironment("LUMEN_DEBUG_OUTPUT");
}

// The browse route matches with an empty Url capture and answers 400 instead of declining the
// request.
TEST(Intercept, AnEmptyCaptureIsAnErrorAnswerNotADecline) {
  const Outcome outcome = CTestAPP(RouteTable(BridgeRoutes())).Intercept("http://localhost/ferrolinksvc/web/browse/");
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(outcome));
  EXPECT_EQ(std::get<BridgeAnswer>(outcome).status, 400);  // empty Url capture
}

}  // namespace
}  // namespace lumen::win
