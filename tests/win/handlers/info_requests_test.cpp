#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/sys/opener_script.h"
#include "tests/win/sys/temp_env.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"
#include "win/sys/system_info.h"

namespace lumen::win {
namespace {

using testing_support::EnvOverride;
using testing_support::TempDir;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

Answer Get(const std::string& url) {
  const RequestResponse response = RouteTable(BridgeRoutes()).Dispatch(text::Utf8ToWide(url));
  Answer answer{response.status, text::WideToUtf8(response.contentType), response.body ? *response.body : "<none>"};
  return answer;
}

std::string Error(int code, const std::string& message) {
  return "{\n    \"error_response\" : {\n        \"code\" : " + std::to_string(code) +
         ",\n        \"message\" : \"" + message + "\"\n    }\n}";
}

// The kernel release's first three numbers, read independently of the handler.
std::string ExpectedVersion() {
  utsname name{};
  ::uname(&name);
  unsigned parts[3] = {0, 0, 0};
  std::sscanf(name.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + ".0";
}

TEST(PlatformRequest, AnswersWindowsTheVersionAndTheArchitecture) {
  EnvOverride env;
  utsname name{};
  ::uname(&name);
  const std::string native = std::string(name.machine).find("86") != std::string::npos &&
                                     std::string(name.machine) != "x86_64"
                                 ? "x86"
                                 : "x64";
  const struct {
    const char* variable;  // nullptr: unset
    std::string architecture;
  } cases[] = {
      {"x86", "x86"}, {"AMD64", "x64"}, {"X86", "x64"}, {"ARM64", "x64"}, {"", "x64"}, {nullptr, native},
  };
  for (const auto& c : cases) {
    if (c.variable) {
      env.Set("PROCESSOR_ARCHITECTURE", c.variable);
    } else {
      env.Unset("PROCESSOR_ARCHITECTURE");
    }
    const Answer answer = Get("http://localhost/ferrolinksvc/platform");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.body, "{\n    \"platform\" : \"Windows\",\n    \"version\" : \"" + ExpectedVersion() +
                               "\",\n    \"architecture\" : \"" + c.architecture + "\"\n}")
        << (c.variable ? c.variable : "unset");
  }
}

TEST(GeolocationRequest, ReportsTheLocaleTerritoryAsIsoCodes) {
  const struct {
    const char* lc_all;
    const char* lc_address;
    const char* lang;
    const char* iso2;
    const char* iso3;
  } cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "DE", "DEU"},
      {nullptr, "fr_CA.UTF-8", "en_US.UTF-8", "CA", "CAN"},
      {"", "", "pt_BR", "BR", "BRA"},
      {nullptr, nullptr, "sr_RS@latin", "RS", "SRB"},
      {nullptr, nullptr, "en_gb.ISO-8859-1", "GB", "GBR"},
  };
  for (const auto& c : cases) {
    EnvOverride env;
    const std::pair<const char*, const char*> vars[] = {{"LC_ALL", c.lc_all}, {"LC_ADDRESS", c.lc_address},
                                                        {"LANG", c.lang}};
    for (const auto& [name, value] : vars) {
      if (value) {
        env.Set(name, value);
      } else {
        env.Unset(name);
      }
    }
    const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
    EXPECT_EQ(answer.status, 200) << c.iso2;
    EXPECT_EQ(answer.body, std::string("{\n    \"geo_iso2\" : \"") + c.iso2 + "\",\n    \"geo_iso3\" : \"" + c.iso3 +
                               "\"\n}");
  }
}

TEST(GeolocationRequest, AnUnknownTerritoryIsAGeoInfoError) {
  EnvOverride env;
  env.Set("LC_ALL", "xx_QQ.UTF-8");
  const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Error(87, "GetGeoInfo"));
}

TEST(GeolocationRequest, NoTerritoryAnywhereIsALocaleInfoError) {
  std::wstring system_territory;
  if (GetDefaultLocaleTerritory(system_territory) == 0) {
    GTEST_SKIP() << "this system's default locale names a territory";
  }
  EnvOverride env;
  env.Set("LC_ALL", "C.UTF-8");  // overrides the others, and names no territory
  env.Set("LANG", "de_DE.UTF-8");
  const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Error(1168, "GetLocaleInfo"));
}

TEST(BundleVersionRequest, IsNotImplemented) {
  const Answer answer = Get("http://localhost/ferrolinksvc/bundle/version/com.example.app");
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(answer.body, Error(0, "not implemented"));
}

class BrowseRoute : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("LUMEN_OPENER", testing_support::WriteOpenerScript(dir_.path()));
    env_.Set("OPENER_RECORD", dir_.str() + "/record");
    env_.Set("OPENER_HOLD", dir_.str() + "/release");
  }
  void TearDown() override { testing_support::ReleaseOpener(dir_.str() + "/release", dir_.str() + "/record"); }
  std::string Recorded() {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_.str() + "/record"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::stringstream text;
    text << std::ifstream(dir_.str() + "/record").rdbuf();
    return text.str();
  }

  TempDir dir_;
  EnvOverride env_;
};

TEST_F(BrowseRoute, OpensTheUrlExactlyAsCaptured) {
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/http://127.0.0.1:9/a%20b?x=%2F&y=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"status\" : 259\n}");
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1:9/a%20b?x=%2F&y=1\n");
}

TEST_F(BrowseRoute, ReportsTheOpenersFailureInStatus) {
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/" + dir_.str() + "/missing.html");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"status\" : 2\n}");
}

TEST_F(BrowseRoute, AnEmptyUrlIsRefused) {
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Error(0, "no url"));
  EXPECT_EQ(testing_support::ChildProcesses(), std::vector<pid_t>{});
  // The same check sees an opener that is started.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/web/browse/http://127.0.0.1:9/").status, 200);
  EXPECT_EQ(testing_support::ChildProcesses().size(), 1u);
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1:9/\n");
}

}  // namespace
}  // namespace lumen::win
