// Property lists as other programs leave them, in every form the reader takes: voldrop's
// parameter file (read, then turned into the USB mode page it would write) and the user defaults
// file (loaded, its keys read, then one key written back without losing the others). What is read
// must write and read back unchanged in both forms.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "mac/camera/zemba_msc_device.h"
#include "mac/sys/property_list.h"
#include "mac/sys/user_defaults.h"
#include "fuzz/scratch_root.h"

namespace fs = std::filesystem;
namespace mac = lumen::mac;

// The log is not under test, and a fuzzing run must not fill the system's.
extern "C" void __wrap__ZN5lumen3mac5NSLogESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view) {}

namespace {

// Whether the tree holds a date anywhere.
bool HasDate(const mac::Value& v) {
  if (v.kind() == mac::Value::Kind::kDate) return true;
  if (v.IsArray()) {
    for (const auto& item : v.AsArray())
      if (HasDate(item)) return true;
  }
  if (v.IsDictionary()) {
    for (const auto& [key, item] : v.AsDictionary())
      if (HasDate(item)) return true;
  }
  return false;
}

void ReadsBack(const mac::Value& root) {
  for (auto format : {mac::PropertyListFormat::kXml, mac::PropertyListFormat::kBinary}) {
    // Known: libplist 2.2 reads a binary date's seconds back cut to whole microseconds, so in
    // about half the cases a date moves a microsecond earlier with every binary write and read
    // (the stores write XML, whose dates hold whole seconds). Binary is held to the round trip
    // only without dates.
    if (format == mac::PropertyListFormat::kBinary && HasDate(root)) continue;
    auto written = mac::PropertyListData(root, format);
    if (!written) continue;  // a tree with a null in it has no property-list form
    // Compared in XML form: a real that is not a number never equals itself, and the binary
    // writer's bytes are not a function of the tree (libplist shares equal data objects only
    // when their addresses happen to hash alike), while what they read back as is.
    auto again = mac::PropertyListFromData(*written);
    if (!again || mac::PropertyListData(*again, mac::PropertyListFormat::kXml) !=
                      mac::PropertyListData(root, mac::PropertyListFormat::kXml))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = lumen::fuzz::MakeScratchRoot("property-list");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The parameter file, as voldrop reads it.
  if (auto root = mac::PropertyListFromData(bytes)) {
    if (root->IsDictionary()) (void)mac::smartFinderUSBModePage(root->AsDictionary());
    ReadsBack(*root);
  }

  // The same bytes as the user defaults file.
  mac::UserDefaults defaults("com.zemba.fuzz");
  const fs::path file = defaults.Path();
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  mac::Dictionary before;
  std::string error;
  const auto status = defaults.Load(before, &error);
  (void)defaults.StringForKey("OverrideModelDeviceString");
  (void)defaults.BoolForKey("MLogEnabled");
  (void)defaults.ObjectForKey("OverrideSupportAutoRestart");
  const bool stored = defaults.SetObject("fuzzWritten", mac::Value(true), &error);
  // A readable domain gains the key and keeps every other; an unreadable one is left alone.
  mac::Dictionary after;
  if (status == mac::UserDefaults::Status::kOk && stored) {
    if (defaults.Load(after, &error) != mac::UserDefaults::Status::kOk) std::abort();
    for (const auto& [key, value] : before) {
      if (key == "fuzzWritten") continue;
      const mac::Value* kept = after.Find(key);
      if (!kept) std::abort();
      // In written form again (not a number is never equal to itself).
      if (mac::PropertyListData(*kept, mac::PropertyListFormat::kXml) !=
          mac::PropertyListData(value, mac::PropertyListFormat::kXml))
        std::abort();
    }
  } else if (status == mac::UserDefaults::Status::kCorrupt) {
    // An unreadable domain is kept aside, byte for byte, before the write starts afresh.
    bool keptAside = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(file.filename().string() + ".unreadable-", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      keptAside = keptAside || copy == bytes;
      fs::remove(entry.path());  // the next run starts with none
    }
    if (stored && !keptAside) std::abort();
  }
  return 0;
}
