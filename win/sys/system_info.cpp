#include "win/sys/system_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/text/utf.h"

namespace lumen::win {

namespace {

// "ll_TT.codeset@modifier" -> "TT"; empty when the name carries no territory.
std::string TerritoryOf(const std::string& locale) {
  const size_t underscore = locale.find('_');
  if (underscore == std::string::npos) return {};
  const size_t end = locale.find_first_of(".@", underscore + 1);
  std::string territory = locale.substr(underscore + 1, end == std::string::npos ? std::string::npos : end - underscore - 1);
  for (char& c : territory) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return territory;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The value of LC_ALL, LC_ADDRESS or LANG in a shell-style assignment file, in that order.
std::string LocaleFromFile(const char* path) {
  std::ifstream file(path);
  std::string line, all, address, lang;
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "LC_ALL") all = value;
    if (name == "LC_ADDRESS") address = value;
    if (name == "LANG") lang = value;
  }
  if (!all.empty()) return all;
  if (!address.empty()) return address;
  return lang;
}

// The folder that stands for /etc.
std::string EtcPath(const char* name) {
  const char* root = NonEmptyEnv("LUMEN_ETC_ROOT");
  return std::string(root ? root : "/etc") + "/" + name;
}

std::string ZoneFolder() {
  const char* dir = NonEmptyEnv("TZDIR");
  std::string folder = dir ? dir : "/usr/share/zoneinfo";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A zone file's path (or a link's target) as a zone name: what follows the zone folder, or else
// its last "zoneinfo/". The "posix/" and "right/" trees hold the same zones under other rules.
std::string ZoneNameOfPath(const std::string& path) {
  std::string name;
  const std::string folder = ZoneFolder() + "/";
  if (path.compare(0, folder.size(), folder) == 0) {
    name = path.substr(folder.size());
  } else if (const size_t at = path.rfind("zoneinfo/"); at != std::string::npos) {
    name = path.substr(at + 9);
  } else {
    return {};
  }
  for (const char* tree : {"posix/", "right/"}) {
    if (name.compare(0, std::strlen(tree), tree) == 0) name.erase(0, std::strlen(tree));
  }
  return name;
}

std::string SystemZoneName() {
  if (const char* tz = NonEmptyEnv("TZ")) {
    std::string zone = tz[0] == ':' ? tz + 1 : tz;
    return zone.empty() || zone[0] != '/' ? zone : ZoneNameOfPath(zone);
  }
  std::error_code error;
  const std::filesystem::path localtime = EtcPath("localtime");
  const std::filesystem::path target = std::filesystem::read_symlink(localtime, error);
  if (!error) {
    if (std::string zone = ZoneNameOfPath(target.string()); !zone.empty()) return zone;
    // A link through another link (an alternatives entry, say): the end of the chain names it.
    const std::filesystem::path resolved = std::filesystem::canonical(localtime, error);
    if (!error) {
      if (std::string zone = ZoneNameOfPath(resolved.string()); !zone.empty()) return zone;
    }
  }
  std::ifstream file(EtcPath("timezone"));
  std::string zone;
  std::getline(file, zone);
  const size_t begin = zone.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  zone = zone.substr(begin, zone.find_last_not_of(" \t\r") - begin + 1);
  return zone;
}

// The country that a tzdata table gives `zone`. zone.tab names one country per zone, links to
// shared zones included (Europe/Oslo is NO there); zone1970.tab lists the countries a shared zone
// serves, the first being the one it is named after.
std::string CountryOfZone(const std::string& zone) {
  for (const char* table : {"zone.tab", "zone1970.tab"}) {
    std::ifstream file(ZoneFolder() + "/" + table);
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t first = line.find('\t');
      if (first == std::string::npos) continue;
      const size_t second = line.find('\t', first + 1);
      if (second == std::string::npos) continue;
      const size_t third = line.find('\t', second + 1);
      if (line.compare(second + 1, third == std::string::npos ? std::string::npos : third - second - 1, zone) != 0)
        continue;
      const std::string country = line.substr(0, std::min(first, line.find(',')));
      if (country.size() == 2) return country;
    }
  }
  return {};
}

}  // namespace

bool GetOsVersion(OsVersionInfo& version) {
  utsname name{};
  if (::uname(&name) != 0) return false;
  uint32_t parts[3] = {0, 0, 0};
  const char* p = name.release;
  for (uint32_t& part : parts) {
    if (*p < '0' || *p > '9') break;
    while (*p >= '0' && *p <= '9') part = part * 10 + static_cast<uint32_t>(*p++ - '0');
    if (*p != '.') break;
    ++p;
  }
  version = OsVersionInfo{parts[0], parts[1], parts[2], 0};
  return true;
}

std::wstring GetProcessorArchitecture() {
  if (const char* value = std::getenv("PROCESSOR_ARCHITECTURE")) return text::Utf8ToWide(value);
#if defined(__i386__)
  return L"x86";
#else
  utsname name{};
  if (::uname(&name) != 0) return {};
  const std::string machine = name.machine;
  if (machine == "x86_64") return L"AMD64";
  if (machine == "aarch64") return L"ARM64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return L"x86";
  return text::Utf8ToWide(machine);
#endif
}

std::wstring GetUserGeoTerritory() {
  for (const char* variable : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
    if (const char* value = NonEmptyEnv(variable)) return text::Utf8ToWide(TerritoryOf(value));
  }
  return {};
}

uint32_t GetDefaultLocaleTerritory(std::wstring& territory) {
  territory.clear();
  for (const char* name : {"default/locale", "locale.conf"}) {
    const std::string locale = LocaleFromFile(EtcPath(name).c_str());
    if (locale.empty()) continue;
    territory = text::Utf8ToWide(TerritoryOf(locale));
    break;
  }
  return territory.empty() ? kErrorNotFound : 0;
}

uint32_t GetTimeZoneTerritory(std::wstring& territory, std::string& zone) {
  territory.clear();
  zone = SystemZoneName();
  if (!zone.empty()) territory = text::Utf8ToWide(CountryOfZone(zone));
  return territory.empty() ? kErrorNotFound : 0;
}

}  // namespace lumen::win
