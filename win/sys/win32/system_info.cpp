/*
 * Gathers facts about the running system: the OS version, the processor architecture, the user's
 * nation and the default locale's territory. The functions share no state. Each reports failure by
 * false, an empty string or kErrorNotFound, and GetTimeZoneTerritory always returns kErrorNotFound
 * with both outputs cleared.
 */
#include "win/sys/system_info.h"

#include <windows.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "common/text/utf.h"

namespace lumen::win {

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);

}  // namespace

bool GetOsVersion(OsVersionInfo& version) {
  // GetVersionExW answers what the program's manifest claims to support; ntdll says what runs.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto rtlGetVersion =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  // The entry point is looked up at run time; without it the call fails and version is left
  // untouched.
  if (rtlGetVersion == nullptr) return false;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion(&info) != 0) return false;
  version = OsVersionInfo{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber,
                          info.wServicePackMajor};
  return true;
}

std::wstring GetProcessorArchitecture() {
  // The environment variable, when set, even to an empty string, wins over the system's answer.
  if (const wchar_t* value = ::_wgetenv(L"PROCESSOR_ARCHITECTURE")) return value;
#if defined(__i386__)
  return L"x86";
#else
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return L"AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return L"ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return L"x86";
    case PROCESSOR_ARCHITECTURE_ARM: return L"ARM";
    case PROCESSOR_ARCHITECTURE_IA64: return L"IA64";
    // Any other architecture gives an empty string.
    default: return {};
  }
#endif
}

std::wstring GetUserGeoTerritory() {
  const GEOID nation = ::GetUserGeoID(GEOCLASS_NATION);
  if (nation == GEOID_NOT_AVAILABLE) return {};
  wchar_t code[8] = {};
  const int length = ::GetGeoInfoW(nation, GEO_ISO2, code, static_cast<int>(std::size(code)), 0);
  // The length counts the terminating null, so "US" gives 3, while 0 (a failure) or 1 means no
  // code.
  if (length <= 1) return {};
  return code;
}

uint32_t GetDefaultLocaleTerritory(std::wstring& territory) {
  territory.clear();
  // By its name: Wine takes no LOCALE_NAME_SYSTEM_DEFAULT in GetLocaleInfoEx.
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
  if (::GetSystemDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) <= 1) return kErrorNotFound;
  wchar_t code[16] = {};
  const int length = ::GetLocaleInfoEx(locale, LOCALE_SISO3166CTRYNAME, code,
                                       static_cast<int>(std::size(code)));
  // A failed lookup leaves territory empty, which the return turns into kErrorNotFound.
  if (length > 1) territory = code;
  return territory.empty() ? kErrorNotFound : 0;
}

uint32_t GetTimeZoneTerritory(std::wstring& territory, std::string& zone) {
  territory.clear();
  zone.clear();
  return kErrorNotFound;
}

}  // namespace lumen::win
