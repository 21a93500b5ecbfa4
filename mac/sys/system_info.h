#pragma once
// System attributes in the shape the platform's attribute query gives them: a selector in, a
// number and an error code out. Here they come from uname(2).
#include <cstdint>
#include <optional>
#include <string>

namespace lumen::mac {

constexpr std::uint32_t FourCharCode(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

inline constexpr std::uint32_t kGestaltSysArchitecture = FourCharCode("sysa");
inline constexpr std::uint32_t kGestaltSystemVersionMajor = FourCharCode("sys1");
inline constexpr std::uint32_t kGestaltSystemVersionMinor = FourCharCode("sys2");
inline constexpr std::uint32_t kGestaltSystemVersionBugFix = FourCharCode("sys3");

// Processor families of 'sysa'.
inline constexpr std::int32_t kGestaltPowerPC = 2;
inline constexpr std::int32_t kGestaltIntel = 10;
inline constexpr std::int32_t kGestaltArm = 20;

inline constexpr int kNoErr = 0;
inline constexpr int kGestaltUndefSelectorErr = -5551;
inline constexpr int kGestaltUnknownErr = -5550;

// 'sysa': the machine type mapped to its family (0 for one without a family of its own);
// 'sys1'..'sys3': the kernel release's first three numbers (a missing one is 0).
int Gestalt(std::uint32_t selector, std::int32_t* response);

// The pure mappings, for a machine type and a release text as uname gives them.
std::int32_t ArchitectureFamily(const std::string& machine);
// False when the release does not begin with a number.
bool ReleaseNumbers(const std::string& release, std::int32_t numbers[3]);

// The country (territory) of the user's locale: LC_ALL, else LC_MESSAGES, else LANG, in the
// form language_TERRITORY.codeset@modifier. Nothing for C/POSIX or a locale without territory.
std::optional<std::string> CurrentLocaleCountryCode();
std::optional<std::string> CountryCodeOfLocale(const std::string& locale);

}  // namespace lumen::mac
