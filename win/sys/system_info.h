#pragma once
// The running system's version, processor family and the user's country, in the shapes the
// platform reports them. On Windows each comes from the system's own call, named below.
#include <cstdint>
#include <string>

#include "win/sys/win_error.h"

namespace lumen::win {

struct OsVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t servicePackMajor = 0;
};

// From the kernel release ("6.1.0-18-amd64" -> 6, 1, 0; the service pack is always 0); on
// Windows RtlGetVersion's answer, which no compatibility shim lowers. Returns false when the
// release cannot be read.
bool GetOsVersion(OsVersionInfo& version);

// The value a process sees in PROCESSOR_ARCHITECTURE: the variable itself when set, otherwise
// what the platform would put there for this machine ("x86" for a 32-bit x86 process, "AMD64",
// "ARM64", else the kernel's machine name; GetNativeSystemInfo's processor on Windows).
std::wstring GetProcessorArchitecture();

inline constexpr int GEO_ISO2 = 4;
inline constexpr int GEO_ISO3 = 5;

// The user's nation: the territory of the user's locale (LC_ALL, else LC_ADDRESS, else LANG;
// "de_DE.UTF-8" -> "DE"); on Windows the user's nation setting (GetUserGeoID, GetGeoInfoW).
// Empty when the locale names none (C, POSIX, C.UTF-8, unset).
std::wstring GetUserGeoTerritory();

// The system's default locale's territory (/etc/default/locale, else /etc/locale.conf), for
// when the user names none. Returns 0 and the territory, or kErrorNotFound.
// LUMEN_ETC_ROOT names another folder to read in place of /etc (the tests use it). On Windows
// the system default locale's country (GetLocaleInfoEx).
uint32_t GetDefaultLocaleTerritory(std::wstring& territory);

// The country of the system's time zone, for when no locale names one: the zone is TZ when set
// (":Europe/Berlin" or a path into the zone folder), else the target of /etc/localtime, else the
// name in /etc/timezone; its country comes from tzdata's zone.tab, else zone1970.tab, in the
// zone folder ($TZDIR, else /usr/share/zoneinfo). Returns 0 with the territory, or
// kErrorNotFound; `zone` is the zone name found, empty when none could be read.
// Windows always has a nation setting and a system locale, so there this finds nothing.
uint32_t GetTimeZoneTerritory(std::wstring& territory, std::string& zone);

// The ISO 3166-1 code of `territory` (two letters, any case) as GEO_ISO2 or GEO_ISO3 text.
// Returns 0, or kErrorInvalidParameter for an unknown territory or type.
uint32_t GetGeoInfo(const std::wstring& territory, int geoType, std::wstring& out);

}  // namespace lumen::win
