#pragma once
// User defaults: one property-list file per application domain under the XDG configuration
// directory ($XDG_CONFIG_HOME, else ~/.config), "lumenmac/<domain>.plist". Every read goes to the
// file, so a value written by `lumenmac defaults` is seen by the next call; the few keys that
// are read once per process are cached by their readers, not here.
#include <optional>
#include <string>
#include <string_view>

#include "mac/sys/value.h"

namespace lumen::mac {

// The application's own domain, the one `lumenmac defaults` edits.
inline constexpr const char* kApplicationDomain = "com.zemba.Ferrolink";

class UserDefaults {
 public:
  enum class Status { kOk, kMissing, kCorrupt, kIoError };

  explicit UserDefaults(std::string domain);
  static UserDefaults& Standard();

  const std::string& domain() const { return domain_; }
  std::string Path() const;  // resolved from the environment at each call

  // Absent keys, a missing file and an unreadable file all read as absent.
  std::optional<Value> ObjectForKey(std::string_view key) const;
  // Strings as they are, numbers in their plain decimal form; anything else absent.
  std::optional<std::string> StringForKey(std::string_view key) const;
  // Absent keys read as false; otherwise the value's boolValue.
  bool BoolForKey(std::string_view key) const;

  // The whole domain. kMissing when there is no file, kCorrupt when it is not a dictionary
  // property list (`error` names the file).
  Status Load(Dictionary& out, std::string* error) const;

  // Read-modify-write under a lock file, replaced atomically; a corrupt file is kept aside as
  // RecoverUnreadable does. A value without a property-list form that reads back the same is
  // refused with the file untouched. Return false with `error` set on failure.
  bool SetObject(std::string_view key, const Value& value, std::string* error);
  // `removed` tells whether the key was there.
  bool RemoveObject(std::string_view key, bool* removed, std::string* error);
  // A domain file that cannot be read (not a property list holding a dictionary) is kept as
  // "<file>.unreadable-N" beside it, which nothing later replaces, a log line says so, and the
  // domain starts again empty. Called once at start; writers do the same when they meet one.
  void RecoverUnreadable();
  // Removes the whole domain file; `removed` tells whether there was one.
  bool RemoveDomain(bool* removed, std::string* error);

 private:
  std::string domain_;
};

}  // namespace lumen::mac
