/*
 * Checks the exact text WriteJsonText produces: four-space indentation, " : " between key and
 * value, one member or element per line, and no trailing newline. It also checks which bytes are
 * escaped and how the helpers place that text into a RequestResponse. Obj builds objects in the
 * order given, so the tests can show that members keep insertion order rather than being sorted.
 */
#include "win/bridge/json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace lumen::win {
namespace {

// One input value paired with the exact text it must produce; name labels a failing case.
struct TextCase {
  const char* name;
  Json value;
  std::string text;
};

// Assigns through object[key], so a repeated key replaces the value stored earlier.
Json Obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json object = Json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

// Empty containers print their opening bracket, a newline, then the closing bracket at the
// container's own indentation: "{\n}" at the top and "{\n    }" when nested. Reals always have
// sixteen significant digits: 1.0 becomes 1.000000000000000, which is one digit before the point
// and fifteen after. Large values such as 1e20 switch to exponent form.
TEST(JsonText, WritesTheFormattedFormByteForByte) {
  const TextCase cases[] = {
      {"empty object", Json::object(), "{\n}"},
      {"members in insertion order, last without comma",
       Obj({{"zeta", "z"}, {"alpha", 1}, {"mid", true}}),
       "{\n    \"zeta\" : \"z\",\n    \"alpha\" : 1,\n    \"mid\" : true\n}"},
      {"nested object opens on the member's line and closes at its indentation",
       Obj({{"outer", Obj({{"inner", Obj({{"x", nullptr}})}})}, {"after", false}}),
       "{\n    \"outer\" : {\n        \"inner\" : {\n            \"x\" : null\n        }\n    },\n"
       "    \"after\" : false\n}"},
      {"array elements one per line",
       Obj({{"list", Json::array({1, "two", Json::array()})}}),
       "{\n    \"list\" : [\n        1,\n        \"two\",\n        [\n        ]\n    ]\n}"},
      {"empty nested object", Obj({{"e", Json::object()}}), "{\n    \"e\" : {\n    }\n}"},
      {"negative 32-bit value keeps its sign",
       Obj({{"code", static_cast<int>(0x800C0014u)}}), "{\n    \"code\" : -2146697196\n}"},
      {"64-bit integers", Obj({{"big", INT64_MIN}, {"ubig", UINT64_MAX}}),
       "{\n    \"big\" : -9223372036854775808,\n    \"ubig\" : 18446744073709551615\n}"},
      {"reals: sixteen significant digits, point always shown",
       Obj({{"a", 1.0}, {"b", 0.1}, {"c", -2.5}, {"d", 1e20}, {"e", 1.0 / 3}}),
       "{\n    \"a\" : 1.000000000000000,\n    \"b\" : 0.1000000000000000,\n    \"c\" : -2.500000000000000,\n"
       "    \"d\" : 1.000000000000000e+20,\n    \"e\" : 0.3333333333333333\n}"},
      {"top-level array", Json::array({"x"}), "[\n    \"x\"\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJsonText(c.value), c.text) << c.name;
  }
}

TEST(JsonText, EscapesQuotesBackslashesAndControlBytesOnly) {
  const struct {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("\x01\x1b\x1f\x7f", 4), R"("\u0001\u001B\u001F\u007F")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"http://host/a/b", R"("http://host/a/b")"},  // the slash stays
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 passes through
  };
  for (const auto& c : cases) {
    // Each raw string is wrapped in an object under "s", so the whole document text can be
    // compared, quotes included.
    Json doc = Json::object();
    doc["s"] = c.raw;
    EXPECT_EQ(WriteJsonText(doc), "{\n    \"s\" : " + c.escaped + "\n}") << c.escaped;
  }
}

// Code comes before message inside error_response, whatever the input.
TEST(JsonText, ErrorDocumentHasTheFixedLayout) {
  EXPECT_EQ(WriteJsonText(MakeErrorDocument(L"no url", 0)),
            "{\n"
            "    \"error_response\" : {\n"
            "        \"code\" : 0,\n"
            "        \"message\" : \"no url\"\n"
            "    }\n"
            "}");
  // An HRESULT failure is a negative code; messages are escaped like any string.
  EXPECT_EQ(WriteJsonText(MakeErrorDocument(L"bad \"x\"\t\\", static_cast<int>(0x80004005u))),
            "{\n    \"error_response\" : {\n        \"code\" : -2147467259,\n"
            "        \"message\" : \"bad \\\"x\\\"\\t\\\\\"\n    }\n}");
}

// The expected text is 30 bytes: 1 for the brace, 1 for the newline, 4 for the indent, 10 for
// "platform", 3 for " : ", 9 for "Windows", and 1 each for the final newline and brace.
TEST(JsonBody, SetJsonBodyStoresTheTextWithoutTerminator) {
  RequestResponse response;
  Json doc = Json::object();
  doc["platform"] = "Windows";
  SetJsonBody(response, doc);
  ASSERT_TRUE(response.body);
  EXPECT_EQ(*response.body, "{\n    \"platform\" : \"Windows\"\n}");
  EXPECT_EQ(response.body->size(), 30u);  // no terminator

  // Copies of a response share the same body.
  RequestResponse copy = response;
  // The body is a shared pointer to a const string, so a copy holds the same object.
  EXPECT_EQ(copy.body.get(), response.body.get());
  // Setting again replaces the body instead of appending.
  SetJsonBody(response, Json::object());
  // SetJsonBody points the body at a new string instead of altering the shared one, which is why
  // the copy checked next still holds the old text.
  EXPECT_EQ(*response.body, "{\n}");
  EXPECT_EQ(*copy.body, "{\n    \"platform\" : \"Windows\"\n}");
}

// Every helper sets text/plain, even for JSON bodies, and ErrorResponse uses code 0 unless one is
// given.
TEST(JsonBody, ResponsesArePlainTextWithTheirStatusAndBody) {
  const RequestResponse error = ErrorResponse(503, L"previous download still running");
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.contentType, L"text/plain");
  EXPECT_TRUE(error.location.empty());
  ASSERT_TRUE(error.body);
  EXPECT_EQ(*error.body, WriteJsonText(MakeErrorDocument(L"previous download still running", 0)));

  // A registry or system failure carries its own code.
  const RequestResponse failed = ErrorResponse(500, L"RegOpenKeyEx", 2);
  ASSERT_TRUE(failed.body);
  EXPECT_EQ(*failed.body, WriteJsonText(MakeErrorDocument(L"RegOpenKeyEx", 2)));

  Json doc = Json::object();
  doc["canceled"] = 1;
  const RequestResponse json = JsonResponse(200, doc);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, L"text/plain");
  ASSERT_TRUE(json.body);
  EXPECT_EQ(*json.body, "{\n    \"canceled\" : 1\n}");

  // No body at all, not an empty one: the request then goes on to the network.
  const RequestResponse plain = PlainResponse(0);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.contentType, L"text/plain");
  EXPECT_FALSE(plain.body);
}

}  // namespace
}  // namespace lumen::win
