#include "mac/sys/system_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>

namespace lumen::mac {

std::int32_t ArchitectureFamily(const std::string& machine) {
  if (machine.rfind("ppc", 0) == 0 || machine.rfind("powerpc", 0) == 0) return kGestaltPowerPC;
  if (machine == "x86_64" || machine == "amd64" || machine == "i386" || machine == "i486" ||
      machine == "i586" || machine == "i686" || machine == "x86")
    return kGestaltIntel;
  if (machine.rfind("arm", 0) == 0 || machine.rfind("aarch64", 0) == 0) return kGestaltArm;
  return 0;
}

bool ReleaseNumbers(const std::string& release, std::int32_t numbers[3]) {
  std::size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    numbers[n] = 0;
    if (n > 0) {
      if (i >= release.size() || release[i] != '.' || i + 1 >= release.size() ||
          !std::isdigit(static_cast<unsigned char>(release[i + 1]))) {
        for (int m = n + 1; m < 3; ++m) numbers[m] = 0;
        return true;
      }
      ++i;
    } else if (release.empty() || !std::isdigit(static_cast<unsigned char>(release[0]))) {
      return false;
    }
    std::int64_t value = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      if (value < 1000000000) value = value * 10 + (release[i] - '0');
      ++i;
    }
    numbers[n] = static_cast<std::int32_t>(value);
  }
  return true;
}

int Gestalt(std::uint32_t selector, std::int32_t* response) {
  utsname u{};
  if (::uname(&u) != 0) return kGestaltUnknownErr;
  if (selector == kGestaltSysArchitecture) {
    *response = ArchitectureFamily(u.machine);
    return kNoErr;
  }
  int index = selector == kGestaltSystemVersionMajor   ? 0
              : selector == kGestaltSystemVersionMinor ? 1
              : selector == kGestaltSystemVersionBugFix ? 2
                                                        : -1;
  if (index < 0) return kGestaltUndefSelectorErr;
  std::int32_t numbers[3];
  if (!ReleaseNumbers(u.release, numbers)) return kGestaltUnknownErr;
  *response = numbers[index];
  return kNoErr;
}

std::optional<std::string> CountryCodeOfLocale(const std::string& locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  std::size_t sep = name.find('_');
  if (sep == std::string::npos || sep + 1 >= name.size()) return std::nullopt;
  return name.substr(sep + 1);
}

std::optional<std::string> CurrentLocaleCountryCode() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return CountryCodeOfLocale(v);
  }
  return std::nullopt;
}

}  // namespace lumen::mac
