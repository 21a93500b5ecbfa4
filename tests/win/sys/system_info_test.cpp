// The system's version, processor family and country as the platform reports them, and the
// ISO codes of a territory.
#include "win/sys/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "common/text/utf.h"

#ifdef _WIN32
#include <windows.h>
// The platform's GetGeoInfo is a macro for its A or W form; here the name is ours.
#undef GetGeoInfo
#endif

namespace lumen::win {
namespace {

TEST(GeoInfo, GivesTheIsoCodesOfATerritory) {
  const struct {
    const wchar_t* territory;
    int type;
    std::uint32_t error;
    const wchar_t* code;
  } cases[] = {
      {L"DE", GEO_ISO2, 0, L"DE"},   {L"de", GEO_ISO3, 0, L"DEU"}, {L"gB", GEO_ISO3, 0, L"GBR"},
      {L"ZW", GEO_ISO3, 0, L"ZWE"},  {L"AD", GEO_ISO3, 0, L"AND"},
      {L"XX", GEO_ISO2, kErrorInvalidParameter, L""}, {L"D", GEO_ISO2, kErrorInvalidParameter, L""},
      {L"DEU", GEO_ISO2, kErrorInvalidParameter, L""}, {L"D1", GEO_ISO2, kErrorInvalidParameter, L""},
      {L"", GEO_ISO3, kErrorInvalidParameter, L""},  {L"DE", 3, kErrorInvalidParameter, L""},
      {L"DE", 6, kErrorInvalidParameter, L""},
  };
  for (const auto& c : cases) {
    std::wstring out = L"stale";
    EXPECT_EQ(GetGeoInfo(c.territory, c.type, out), c.error) << text::WideToUtf8(c.territory) << " " << c.type;
    EXPECT_EQ(out, c.code) << text::WideToUtf8(c.territory) << " " << c.type;
  }
}

// The variable when it is set; else what the platform would put there for this machine.
TEST(ProcessorArchitecture, IsTheVariableElseThisMachines) {
  const char* old = std::getenv("PROCESSOR_ARCHITECTURE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
#ifdef _WIN32
  auto set = [](const std::string& value) { ::_putenv_s("PROCESSOR_ARCHITECTURE", value.c_str()); };
  auto unset = [] { ::_putenv_s("PROCESSOR_ARCHITECTURE", ""); };
#else
  auto set = [](const std::string& value) { ::setenv("PROCESSOR_ARCHITECTURE", value.c_str(), 1); };
  auto unset = [] { ::unsetenv("PROCESSOR_ARCHITECTURE"); };
#endif
  set("IA64");
  EXPECT_EQ(GetProcessorArchitecture(), L"IA64");
  unset();
#if defined(__x86_64__)
  EXPECT_EQ(GetProcessorArchitecture(), L"AMD64");
#elif defined(__aarch64__)
  EXPECT_EQ(GetProcessorArchitecture(), L"ARM64");
#endif
  if (saved) {
    set(*saved);
  } else {
    unset();
  }
}

#ifdef _WIN32

std::wstring CurrentVersionText(const wchar_t* name) {
  wchar_t text[64] = {};
  DWORD size = sizeof text;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
    return {};
  return text;
}

std::optional<DWORD> CurrentVersionNumber(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// The version is the running system's as its own record in the registry has it: Windows 10
// and later keep the numbers apart ("CurrentVersion" stays "6.3" there for old programs);
// Wine's prefix here is a Windows 7 with its service pack.
TEST(SystemInfo, VersionIsTheRunningSystems) {
  OsVersionInfo version;
  ASSERT_TRUE(GetOsVersion(version));
  std::wstring expected;
  if (const auto major = CurrentVersionNumber(L"CurrentMajorVersionNumber")) {
    expected = std::to_wstring(*major) + L"." +
               std::to_wstring(CurrentVersionNumber(L"CurrentMinorVersionNumber").value_or(0));
  } else {
    expected = CurrentVersionText(L"CurrentVersion");
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::to_wstring(version.major) + L"." + std::to_wstring(version.minor), expected);
  EXPECT_EQ(std::to_wstring(version.build), CurrentVersionText(L"CurrentBuildNumber"));
  const std::wstring servicePack = CurrentVersionText(L"CSDVersion");
  const std::wstring prefix = L"Service Pack ";
  EXPECT_EQ(version.servicePackMajor,
            servicePack.rfind(prefix, 0) == 0 ? std::stoul(servicePack.substr(prefix.size())) : 0ul)
      << text::WideToUtf8(servicePack);
}

TEST(SystemInfo, CountriesAreTerritoriesTheIsoTableKnows) {
  std::wstring iso3;
  const std::wstring user = GetUserGeoTerritory();
  ASSERT_EQ(user.size(), 2u) << text::WideToUtf8(user);
  EXPECT_EQ(GetGeoInfo(user, GEO_ISO3, iso3), 0u) << text::WideToUtf8(user);

  std::wstring system = L"stale";
  ASSERT_EQ(GetDefaultLocaleTerritory(system), 0u);
  ASSERT_EQ(system.size(), 2u) << text::WideToUtf8(system);
  EXPECT_EQ(GetGeoInfo(system, GEO_ISO3, iso3), 0u) << text::WideToUtf8(system);
}

// Windows always has a nation and a system locale: the time zone is never asked.
TEST(SystemInfo, TheTimeZoneNamesNoCountry) {
  std::wstring territory = L"stale";
  std::string zone = "stale";
  EXPECT_EQ(GetTimeZoneTerritory(territory, zone), kErrorNotFound);
  EXPECT_TRUE(territory.empty());
  EXPECT_TRUE(zone.empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace lumen::win
