/*
 * Tests the bridge's information routes (platform, geolocation, bundle version and web browse) by
 * dispatching URLs through the route table and comparing each answer's status, content type and
 * exact body text. On Linux, geolocation is driven through environment variables and a temporary
 * etc and zoneinfo tree. Those cases cover the order in which sources are tried: the user's
 * locale, then the system's default locale, then the time zone. They also check the debug output
 * that names the source used. Environment changes go through an EnvOverride object held for the
 * scope of a test or case. The browse tests point the route at a helper opener that records what
 * it was asked to open.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/handlers/scratch.h"
#include "tests/win/sys/test_opener.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"
#include "win/sys/debug_log.h"
#include "win/sys/system_info.h"

namespace lumen::win {
namespace {

using EnvOverride = testing_support::EnvScope;
using TempDir = testing_support::ScratchDir;

// The three parts of a routed answer that the tests compare.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A new RouteTable is built from BridgeRoutes for every call, so no route-table state carries over
// between requests. The URL is converted from UTF-8 to wide text before dispatch.
Answer Get(const std::string& url) {
  const RequestResponse response = RouteTable(BridgeRoutes()).Dispatch(text::Utf8ToWide(url));
  Answer answer{response.status, text::WideToUtf8(response.contentType), response.body ? *response.body : "<none>"};
  return answer;
}

// Builds the exact error text the handlers produce: four-space indentation, " : " separators and
// no trailing newline. The message is inserted without escaping, so callers pass text without
// quotes or backslashes.
std::string Error(int code, const std::string& message) {
  return "{\n    \"error_response\" : {\n        \"code\" : " + std::to_string(code) +
         ",\n        \"message\" : \"" + message + "\"\n    }\n}";
}

#ifdef _WIN32
// The system's version as the system layer reads it (its own test compares that with what the
// registry records): the handler's part is the answer's form.
std::string ExpectedVersion() {
  OsVersionInfo version;
  // If the system layer cannot read the version, the test expects all four parts to be zero.
  if (!GetOsVersion(version)) return "0.0.0.0";
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build) + "." + std::to_string(version.servicePackMajor);
}
#else
// The kernel release's first three numbers, read independently of the handler.
std::string ExpectedVersion() {
  utsname name{};
  ::uname(&name);
  unsigned parts[3] = {0, 0, 0};
  std::sscanf(name.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + ".0";
}
#endif

TEST(PlatformRequest, AnswersWindowsTheVersionAndTheArchitecture) {
  EnvOverride env;
#ifdef _WIN32
  // On Windows, the expected native architecture follows the test's own pointer size: a 32-bit
  // build expects x86.
  const std::string native = sizeof(void*) == 4 ? "x86" : "x64";
#else
  utsname name{};
  ::uname(&name);
  // A machine name containing "86" other than "x86_64" (for example "i686") counts as x86.
  // Everything else, including "aarch64", counts as x64.
  const std::string native = std::string(name.machine).find("86") != std::string::npos &&
                                     std::string(name.machine) != "x86_64"
                                 ? "x86"
                                 : "x64";
#endif
  // Only the exact text "x86" maps to x86. "X86" in a different case, "ARM64" and an empty value
  // all answer x64. Only an unset variable falls back to the machine's native architecture.
  const struct {
    const char* variable;  // nullptr: unset
    std::string architecture;
  } cases[] = {
      {"x86", "x86"}, {"AMD64", "x64"}, {"X86", "x64"}, {"ARM64", "x64"}, {"", "x64"}, {nullptr, native},
  };
  for (const auto& c : cases) {
    // One EnvOverride serves every case, so each case must set or unset the variable itself so
    // that the previous case's value does not leak in.
    if (c.variable) {
      env.Set("PROCESSOR_ARCHITECTURE", c.variable);
    } else {
      env.Unset("PROCESSOR_ARCHITECTURE");
    }
    const Answer answer = Get("http://localhost/ferrolinksvc/platform");
    EXPECT_EQ(answer.status, 200);
    // The content type is text/plain even though the body is JSON-shaped. The platform field reads
    // "Windows" on both systems.
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.body, "{\n    \"platform\" : \"Windows\",\n    \"version\" : \"" + ExpectedVersion() +
                               "\",\n    \"architecture\" : \"" + c.architecture + "\"\n}")
        << (c.variable ? c.variable : "unset");
  }
}

#ifdef _WIN32
// Windows names the territory in the user's settings, not in the environment.
TEST(GeolocationRequest, ReportsTheUsersTerritoryAsIsoCodes) {
  std::wstring territory = GetUserGeoTerritory();
  // When the user's settings name no territory, the test falls back to the default locale's
  // territory. The helpers' assertions require zero as their success result.
  if (territory.empty()) {
    ASSERT_EQ(GetDefaultLocaleTerritory(territory), 0u);
  }
  std::wstring iso2, iso3;
  ASSERT_EQ(GetGeoInfo(territory, GEO_ISO2, iso2), 0u);
  ASSERT_EQ(GetGeoInfo(territory, GEO_ISO3, iso3), 0u);
  const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"geo_iso2\" : \"" + text::WideToUtf8(iso2) + "\",\n    \"geo_iso3\" : \"" +
                             text::WideToUtf8(iso3) + "\"\n}");
}
#endif

TEST(GeolocationRequest, ReportsTheLocaleTerritoryAsIsoCodes) {
#ifdef _WIN32
  GTEST_SKIP() << "the locale's variables name the territory on Linux alone";
#endif
  // The cases show the order LC_ALL, then LC_ADDRESS, then LANG, with an empty value treated like
  // an unset one: the third case falls through two empty variables to "pt_BR". The territory is
  // the text after "_", ending at "." or "@". It is upper-cased, so "en_gb" gives GB.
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
    // A fresh EnvOverride per case, so every variable set here belongs to this iteration only.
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
#ifdef _WIN32
  GTEST_SKIP() << "the locale's variables name the territory on Linux alone";
#endif
  EnvOverride env;
  // "xx_QQ" has the locale's shape but no known territory. The expected answer is a 400 with the
  // GetGeoInfo error rather than a fallback to the time zone.
  env.Set("LC_ALL", "xx_QQ.UTF-8");
  const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Error(87, "GetGeoInfo"));
}

// A system in a temporary root: a folder standing for /etc and a zone folder holding tzdata's
// tables (zone.tab names one country per zone, zone1970.tab the countries of a shared zone).
class GeolocationFromTimeZone : public testing::Test {
 protected:
  // SetUp builds an etc folder (with default/ for the default locale file) and a zone folder. It
  // points the handler at them through LUMEN_ETC_ROOT and TZDIR.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Linux's locale files and time zone tables; Windows has its own settings";
#endif
    std::filesystem::create_directories(Etc() / "default");
    std::filesystem::create_directories(Zones());
    // The first row starts with "#" yet is otherwise a valid Oslo row for ZZ. Oslo must still
    // resolve to NO, so comment lines have to be skipped even when they parse.
    Write(Zones() / "zone.tab",
          "# comment line\tZZ\t+0000+00000\tEurope/Oslo\n"
          "NO\t+5955+01045\tEurope/Oslo\n"
          "BR\t-2332-04637\tAmerica/Sao_Paulo\tS & SE Brazil\n"
          "JP\t+353916+1394441\tAsia/Tokyo\n"
          "CH\t+4723+00832\tEurope/Zurich\n"
          "AU\t-3352+15113\tAustralia/Sydney\tNew South Wales\n");
    // Berlin appears only here, with five countries; the expected answer is the first of them, DE.
    Write(Zones() / "zone1970.tab", "DE,DK,NO,SE,SJ\t+5230+01322\tEurope/Berlin\tmost of Germany\n");
    env_.Set("LUMEN_ETC_ROOT", Etc().string());
    env_.Set("TZDIR", Zones().string());
    env_.Unset("TZ");
    env_.Unset("LC_ADDRESS");
    env_.Unset("LANG");
    // Clearing LANG and LC_ADDRESS and setting a territory-less LC_ALL makes the time zone the
    // first source that can answer.
    env_.Set("LC_ALL", "C.UTF-8");  // names no territory
  }
  // The temporary stream truncates the file and flushes when the statement ends, so the file is
  // complete before the next line runs.
  static void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
  std::filesystem::path Etc() const { return dir_.path() / "etc"; }
  std::filesystem::path Zones() const { return dir_.path() / "zoneinfo"; }

  TempDir dir_;
  // Members are destroyed in reverse order, so env_ restores the environment before dir_ goes
  // away.
  EnvOverride env_;
};

TEST_F(GeolocationFromTimeZone, TheZoneNamesTheCountryWhenNoLocaleDoes) {
  // TZ beats the localtime link: in the ":America/Sao_Paulo" case, BR wins over the Oslo link, and
  // the leading ':' is ignored. The link beats the timezone file: Sydney wins over Oslo. A link
  // target is read after its zoneinfo folder, even when relative or under "posix/". The timezone
  // file is trimmed of surrounding blanks.
  const struct {
    const char* tz;         // nullptr: unset
    const char* localtime;  // target of the etc folder's localtime link ("@zones/" = the zone folder)
    const char* timezone;   // the etc folder's timezone file
    const char* iso2;
    const char* iso3;
  } cases[] = {
      {nullptr, "@zones/Europe/Oslo", nullptr, "NO", "NOR"},
      {nullptr, "../usr/share/zoneinfo/Australia/Sydney", "Europe/Oslo\n", "AU", "AUS"},
      {nullptr, "/usr/share/zoneinfo/posix/Asia/Tokyo", nullptr, "JP", "JPN"},
      {nullptr, nullptr, "  Europe/Zurich \n", "CH", "CHE"},
      {":America/Sao_Paulo", "@zones/Europe/Oslo", nullptr, "BR", "BRA"},
      {"America/Sao_Paulo", nullptr, nullptr, "BR", "BRA"},
      {"@zones/Asia/Tokyo", nullptr, nullptr, "JP", "JPN"},
      // Only in zone1970.tab: the first of its countries.
      {nullptr, nullptr, "Europe/Berlin\n", "DE", "DEU"},
  };
  const auto expand = [this](const char* text) {
    std::string value = text;
    // substr(6) keeps the slash, so "@zones/Europe/Oslo" becomes the zone folder's path followed
    // by "/Europe/Oslo".
    if (value.rfind("@zones/", 0) == 0) value = Zones().string() + value.substr(6);
    return value;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso2);
    // Both files are cleared before every case. remove returns false for a missing file rather
    // than throwing, so the first case works.
    std::filesystem::remove(Etc() / "localtime");
    std::filesystem::remove(Etc() / "timezone");
    if (c.tz) {
      env_.Set("TZ", expand(c.tz));
    } else {
      env_.Unset("TZ");
    }
    // Most of these links dangle. The handler only needs the link's target text, not a file behind
    // it.
    if (c.localtime) std::filesystem::create_symlink(expand(c.localtime), Etc() / "localtime");
    if (c.timezone) Write(Etc() / "timezone", c.timezone);
    const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, std::string("{\n    \"geo_iso2\" : \"") + c.iso2 + "\",\n    \"geo_iso3\" : \"" + c.iso3 +
                               "\"\n}");
  }
}

TEST_F(GeolocationFromTimeZone, ALocaleWithATerritoryWinsAndTheTraceSaysWhichSourceNamedIt) {
  env_.Set("TZ", "Asia/Tokyo");
  // With LUMEN_DEBUG_OUTPUT set, the trace goes to stderr, where the capture below reads it.
  env_.Set("LUMEN_DEBUG_OUTPUT", "1");
  const struct {
    const char* lc_all;
    const char* default_locale;  // the etc folder's default/locale, nullptr: none
    const char* iso2;
    const char* trace;
  } cases[] = {
      {"pt_BR.UTF-8", "LANG=fr_FR.UTF-8\n", "BR", "GeolocationRequest: territory BR from the user's locale\n"},
      {"C.UTF-8", "LANG=\"fr_FR.UTF-8\"\n", "FR",
       "GeolocationRequest: territory FR from the system's default locale\n"},
      {"C.UTF-8", "# no locale here\n", "JP", "GeolocationRequest: territory JP from the time zone Asia/Tokyo\n"},
      {"POSIX", nullptr, "JP", "GeolocationRequest: territory JP from the time zone Asia/Tokyo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    env_.Set("LC_ALL", c.lc_all);
    std::filesystem::remove(Etc() / "default" / "locale");
    if (c.default_locale) Write(Etc() / "default" / "locale", c.default_locale);
    // The capture surrounds only the request, so the trace must equal exactly one line from the
    // handler.
    testing::internal::CaptureStderr();
    const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(std::string("\"geo_iso2\" : \"") + c.iso2 + "\""), std::string::npos) << answer.body;
    EXPECT_EQ(trace, c.trace);
  }
}

// With the debug log on, it says which source named the country, for every locale that names
// no territory.
TEST_F(GeolocationFromTimeZone, TheDebugLogSaysWhichSourceNamedTheCountry) {
  env_.Set("TZ", "Asia/Tokyo");
  env_.Unset("LC_ALL");
  const std::filesystem::path previous = std::filesystem::current_path();
  // Without LUMEN_DEBUG_OUTPUT, the debug log is the file debug_output.txt in the current
  // directory. The working directory is moved into the scratch folder so the file lands there.
  std::filesystem::current_path(dir_.path());
  for (const char* lang : {"C", "POSIX", "C.UTF-8", ""}) {
    SCOPED_TRACE(std::string("LANG=") + lang);
    env_.Set("LANG", lang);
    // The file is emptied before each open, so each comparison sees only this request's line plus
    // the "Closing log file" line that CloseDebugLog adds.
    Write(dir_.path() / "debug_output.txt", "");
    OpenDebugLog();
    const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
    CloseDebugLog();
    EXPECT_EQ(answer.status, 200);
    std::ifstream in(dir_.path() / "debug_output.txt");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, "GeolocationRequest: territory JP from the time zone Asia/Tokyo\nClosing log file\n");
  }
  // A zone of no country: the log says why the answer is an error.
  env_.Set("TZ", "Etc/UTC");
  env_.Set("LANG", "C");
  Write(dir_.path() / "debug_output.txt", "");
  OpenDebugLog();
  // Etc/UTC is in neither table, so the answer is 400 and the log explains why.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/geolocation").status, 400);
  CloseDebugLog();
  std::ifstream in(dir_.path() / "debug_output.txt");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log, "GeolocationRequest: no locale names a territory and the time zone Etc/UTC has no country\n"
                 "Closing log file\n");
  // EXPECT failures do not abort the test, so the working directory is always put back here.
  std::filesystem::current_path(previous);
}

TEST_F(GeolocationFromTimeZone, NoCountryFromLocaleOrZoneIsALocaleInfoError) {
  env_.Set("LUMEN_DEBUG_OUTPUT", "1");
  const struct {
    const char* tz;
    const char* localtime;
    const char* trace;
  } cases[] = {
      // A zone of no country.
      {"Etc/UTC", nullptr, "the time zone Etc/UTC has no country"},
      // Rules, not a zone name.
      {"CET-1CEST,M3.5.0,M10.5.0/3", nullptr, "the time zone CET-1CEST,M3.5.0,M10.5.0/3 has no country"},
      // A link that leads out of any zone folder, and no timezone file.
      {nullptr, "/somewhere/else/Berlin", "no time zone is named"},
      {nullptr, nullptr, "no time zone is named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    std::filesystem::remove(Etc() / "localtime");
    if (c.tz) {
      env_.Set("TZ", c.tz);
    } else {
      env_.Unset("TZ");
    }
    if (c.localtime) std::filesystem::create_symlink(c.localtime, Etc() / "localtime");
    testing::internal::CaptureStderr();
    const Answer answer = Get("http://localhost/ferrolinksvc/geolocation");
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, Error(1168, "GetLocaleInfo"));
    EXPECT_EQ(trace, std::string("GeolocationRequest: no locale names a territory and ") + c.trace + "\n");
  }
  // Without either table nothing has a country, not even a zone that a table would name.
  env_.Unset("LUMEN_DEBUG_OUTPUT");
  env_.Set("TZ", "Asia/Tokyo");
  // With both tables removed, even Asia/Tokyo has no country. The debug output is off here, so
  // only the body is checked.
  std::filesystem::remove(Zones() / "zone.tab");
  std::filesystem::remove(Zones() / "zone1970.tab");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/geolocation").body, Error(1168, "GetLocaleInfo"));
}

TEST(BundleVersionRequest, IsNotImplemented) {
  // The bundle route answers 501 with code 0, whatever identifier follows it.
  const Answer answer = Get("http://localhost/ferrolinksvc/bundle/version/com.example.app");
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(answer.body, Error(0, "not implemented"));
}

class BrowseRoute : public testing::Test {
 protected:
  void SetUp() override {
    // LUMEN_OPENER names the program the browse route starts; here it is a helper whose record and
    // hold files live in the scratch folder.
    env_.Set("LUMEN_OPENER", testing_support::OpenerProgram(dir_.path()));
    env_.Set("OPENER_RECORD", dir_.str() + "/record");
    env_.Set("OPENER_HOLD", dir_.str() + "/release");
  }
  // TearDown runs before the members are destroyed, so held openers are released while their files
  // and environment still exist.
  void TearDown() override { testing_support::ReleaseOpener(dir_.str() + "/release", dir_.str() + "/record"); }
  std::string Recorded() { return testing_support::ReadRecord(dir_.path() / "record"); }

  TempDir dir_;
  EnvOverride env_;
};

TEST_F(BrowseRoute, OpensTheUrlExactlyAsCaptured) {
  // Percent escapes and the query string reach the opener undecoded. The route answers 200, and
  // the body carries a status number for the open.
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/http://127.0.0.1:9/a%20b?x=%2F&y=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"status\" : 259\n}");
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1:9/a%20b?x=%2F&y=1\n");
}

TEST_F(BrowseRoute, ReportsTheOpenersFailureInStatus) {
  // A missing target still answers HTTP 200; the failure appears only as the body's status number.
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/" + dir_.str() + "/missing.html");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"status\" : 2\n}");
}

TEST_F(BrowseRoute, AnEmptyUrlIsRefused) {
  const Answer answer = Get("http://localhost/ferrolinksvc/web/browse/");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, Error(0, "no url"));
  // A refused empty URL starts no process. The next request shows that the same count does see a
  // started opener.
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
  // The same check sees an opener that is started.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/web/browse/http://127.0.0.1:9/").status, 200);
  EXPECT_EQ(testing_support::ChildProcesses().size(), 1u);
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1:9/\n");
}

}  // namespace
}  // namespace lumen::win
