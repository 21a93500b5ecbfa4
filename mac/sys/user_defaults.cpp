#include "mac/sys/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/os/file_lock.h"
#include "mac/sys/file_manager.h"
#include "mac/sys/property_list.h"
#include "mac/sys/system_log.h"

namespace lumen::mac {
namespace {

std::string ConfigDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  return HomeDirectory() + "/.config";
}

bool MakeDirectories(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Keeps the unreadable file at `path` under a name of its own beside it, "<file>.unreadable-N"
// with the first free N: a later set-aside never replaces an earlier one. A hard link, so that
// the copy keeps exactly the bytes that could not be read once the original is replaced.
// Returns the copy's path, or empty when none could be made.
std::string SetAside(const std::string& path) {
  for (int n = 1; n < 10000; ++n) {
    std::string copy = path + ".unreadable-" + std::to_string(n);
    if (::link(path.c_str(), copy.c_str()) == 0) {
      NSLog(path + " could not be read as a property list holding a dictionary; kept as " + copy +
            " and starting with empty defaults");
      return copy;
    }
    if (errno != EEXIST) break;
  }
  NSLog("Could not keep a copy of the unreadable " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

UserDefaults& UserDefaults::Standard() {
  static UserDefaults standard(kApplicationDomain);
  return standard;
}

std::string UserDefaults::Path() const {
  return ConfigDirectory() + "/lumenmac/" + domain_ + ".plist";
}

UserDefaults::Status UserDefaults::Load(Dictionary& out, std::string* error) const {
  std::string path = Path();
  std::string bytes;
  if (!FileExistsAtPath(path)) return Status::kMissing;
  if (!ReadFile(path, &bytes)) {
    if (error) *error = "Could not read " + path + ": " + std::strerror(errno);
    return Status::kIoError;
  }
  auto root = PropertyListFromData(bytes);
  if (!root || !root->IsDictionary()) {
    if (error) *error = path + " is not a property list holding a dictionary";
    return Status::kCorrupt;
  }
  out = root->AsDictionary();
  return Status::kOk;
}

std::optional<Value> UserDefaults::ObjectForKey(std::string_view key) const {
  Dictionary all;
  if (Load(all, nullptr) != Status::kOk) return std::nullopt;
  if (const Value* v = all.Find(key)) return *v;
  return std::nullopt;
}

std::optional<std::string> UserDefaults::StringForKey(std::string_view key) const {
  auto v = ObjectForKey(key);
  if (!v) return std::nullopt;
  if (v->IsString()) return v->AsString();
  if (v->IsNumber()) return v->NumberAsDecimal().ToPlainString();
  return std::nullopt;
}

bool UserDefaults::BoolForKey(std::string_view key) const {
  auto v = ObjectForKey(key);
  return v && v->BoolValue();
}

bool UserDefaults::SetObject(std::string_view key, const Value& value, std::string* error) {
  std::string path = Path();
  if (!MakeDirectories(path.substr(0, path.rfind('/')))) {
    if (error) *error = "Could not create the folder of " + path + ": " + std::strerror(errno);
    return false;
  }
  // Held while this writer reads, changes and replaces the domain file, so two writers (two
  // `lumenmac defaults write` at once) never lose each other's change.
  os::ExclusiveFileLock lock(path + ".lock", 0600);
  if (!lock.held()) {
    if (error) *error = "Could not lock " + path + ": " + std::strerror(lock.error());
    return false;
  }
  Dictionary all;
  Status s = Load(all, error);
  // What cannot be read is kept aside, never overwritten; the domain starts again empty.
  if (s == Status::kCorrupt && !SetAside(path).empty()) s = Status::kMissing;
  if (s != Status::kOk && s != Status::kMissing) return false;
  all.Set(std::string(key), value);
  auto bytes = PropertyListData(Value(std::move(all)), PropertyListFormat::kXml);
  if (!bytes) {
    // The file is left as it was.
    if (error)
      *error = "The value has no property-list form that reads back the same (a control "
               "character, text that is not UTF-8, or nesting too deep)";
    return false;
  }
  return WriteFileAtomically(path, *bytes, error);
}

bool UserDefaults::RemoveObject(std::string_view key, bool* removed, std::string* error) {
  *removed = false;
  std::string path = Path();
  if (!FileExistsAtPath(path)) return true;
  os::ExclusiveFileLock lock(path + ".lock", 0600);
  if (!lock.held()) {
    if (error) *error = "Could not lock " + path + ": " + std::strerror(lock.error());
    return false;
  }
  Dictionary all;
  Status s = Load(all, error);
  if (s == Status::kMissing) return true;
  if (s != Status::kOk) return false;
  if (!all.Remove(key)) return true;
  *removed = true;
  auto bytes = PropertyListData(Value(std::move(all)), PropertyListFormat::kXml);
  return bytes && WriteFileAtomically(path, *bytes, error);
}

void UserDefaults::RecoverUnreadable() {
  std::string path = Path();
  if (!FileExistsAtPath(path)) return;
  os::ExclusiveFileLock lock(path + ".lock", 0600);
  if (!lock.held()) return;
  Dictionary all;
  if (Load(all, nullptr) != Status::kCorrupt || SetAside(path).empty()) return;
  auto empty = PropertyListData(Value(Dictionary{}), PropertyListFormat::kXml);
  std::string error;
  if (!empty || !WriteFileAtomically(path, *empty, &error)) NSLog("Could not reset " + path + ": " + error);
}

bool UserDefaults::RemoveDomain(bool* removed, std::string* error) {
  *removed = false;
  std::string path = Path();
  if (!FileExistsAtPath(path)) return true;
  os::ExclusiveFileLock lock(path + ".lock", 0600);
  if (!lock.held()) {
    if (error) *error = "Could not lock " + path + ": " + std::strerror(lock.error());
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    if (error) *error = "Could not remove " + path + ": " + std::strerror(errno);
    return false;
  }
  *removed = true;
  return true;
}

}  // namespace lumen::mac
