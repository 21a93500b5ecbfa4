/*
 * Implements `defaults read`, `write` and `delete` against UserDefaults::Standard().
 * RunDefaultsCommand picks the verb and checks the argument count. Read loads the whole dictionary
 * and renders it through Print in old-style property-list text. Write builds a Value, typed by
 * ParseTyped when a type flag is given. Delete removes one key or the whole domain. Each path
 * returns exit status 0 or 1, with messages going to `err`.
 */
#include "mac/sys/defaults_command.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>

#include "mac/sys/user_defaults.h"

namespace lumen::mac {
namespace {

constexpr const char* kUsage =
    "usage: lumenmac defaults read [KEY]\n"
    "       lumenmac defaults write KEY [-string|-bool|-int|-float] VALUE\n"
    "       lumenmac defaults delete [KEY]\n"
    "  -bool takes true/false/yes/no (any case) or 1/0; a value without a type is a string.\n";

// The cast to unsigned char keeps bytes above 127 out of tolower's undefined range.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strings that need no quotes in the old-style property-list text the Mac command prints.
bool IsPlainWord(const std::string& s) {
  // An empty string must be printed as "" to be visible.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c == ':' || c == '-' || c == '+'))
      return false;
  return true;
}

// For example, `a "b"` prints as `"a \"b\""`, and a line feed becomes the two characters \n; other
// control characters pass through unchanged.
std::string Quoted(const std::string& s) {
  if (IsPlainWord(s)) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  // For example, the bytes 0x01 0xab print as {length = 2, bytes = 0x01ab}.
  std::string out = "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out + "}";
}

void Print(std::ostream& out, const Value& v, int indent, bool top) {
  // Each nesting level indents four spaces: `pad` aligns the closing bracket and `inner` the
  // children.
  std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  std::string inner(static_cast<std::size_t>(indent + 1) * 4, ' ');
  switch (v.kind()) {
    case Value::Kind::kBoolean: out << (v.AsBoolean() ? 1 : 0); break;
    case Value::Kind::kInteger:
    case Value::Kind::kReal:
    case Value::Kind::kDecimal: out << v.NumberAsDecimal().ToPlainString(); break;
    // Only a string printed at top level (read of a string key) appears bare; strings nested in
    // arrays or dictionaries are quoted.
    case Value::Kind::kString: out << (top ? v.AsString() : Quoted(v.AsString())); break;
    case Value::Kind::kData: out << Hex(v.AsData().bytes); break;
    case Value::Kind::kDate: {
      // floor rounds fractional seconds down, also for dates before 2001; the constant moves the
      // 2001 reference to the Unix epoch, so 0 prints as 2001-01-01 00:00:00 +0000.
      std::time_t t = static_cast<std::time_t>(std::floor(v.AsDate().seconds_since_2001)) + 978307200;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[40];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out << buf;
      break;
    }
    case Value::Kind::kNull: out << "<null>"; break;
    case Value::Kind::kArray: {
      out << "(\n";
      const Array& a = v.AsArray();
      for (std::size_t i = 0; i < a.size(); ++i) {
        out << inner;
        Print(out, a[i], indent + 1, false);
        // Every element but the last is followed by a comma.
        out << (i + 1 < a.size() ? ",\n" : "\n");
      }
      out << pad << ")";
      break;
    }
    case Value::Kind::kDictionary: {
      out << "{\n";
      for (const auto& [key, item] : v.AsDictionary()) {
        out << inner << Quoted(key) << " = ";
        Print(out, item, indent + 1, false);
        out << ";\n";
      }
      out << pad << "}";
      break;
    }
  }
}

int Read(UserDefaults& defaults, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
  Dictionary all;
  std::string error;
  // A missing domain is not an error yet: reading one key from it falls through to the
  // key-not-found message.
  auto status = defaults.Load(all, &error);
  if (status == UserDefaults::Status::kCorrupt || status == UserDefaults::Status::kIoError) {
    err << error << "\n";
    return 1;
  }
  // args[0] is "read", so a size of 1 means no key was given.
  if (args.size() == 1) {
    if (status == UserDefaults::Status::kMissing) {
      err << "\nDomain " << defaults.domain() << " does not exist\n";
      return 1;
    }
    Print(out, Value(all), 0, true);
    out << "\n";
    return 0;
  }
  const Value* v = all.Find(args[1]);
  if (!v) {
    err << "\nThe domain/default pair of (" << defaults.domain() << ", " << args[1]
        << ") does not exist\n";
    return 1;
  }
  Print(out, *v, 0, true);
  out << "\n";
  return 0;
}

std::optional<Value> ParseTyped(const std::string& type, const std::string& text) {
  if (type == "-string") return Value(text);
  if (type == "-bool" || type == "-boolean") {
    std::string t = Lower(text);
    // Lowering first lets "YES" and "True" match.
    if (t == "true" || t == "yes" || t == "1") return Value(true);
    if (t == "false" || t == "no" || t == "0") return Value(false);
    return std::nullopt;
  }
  if (type == "-int" || type == "-integer") {
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed, so "12abc" fails; from_chars also rejects a leading '+' or
    // blank, and a value beyond 64 bits fails through `ec`.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return Value(n);
  }
  if (type == "-float") {
    char* end = nullptr;
    // errno is cleared so that only this call's ERANGE, as for "1e999", rejects the text.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // The empty check is needed because strtod leaves `end` on the terminator for "". isfinite
    // rejects "inf" and "nan".
    if (text.empty() || *end || errno || !std::isfinite(d)) return std::nullopt;
    return Value(d);
  }
  // An unknown type flag fails, and Write then reports the value as unwritable.
  return std::nullopt;
}

int Write(UserDefaults& defaults, const std::vector<std::string>& args, std::ostream& err) {
  Value value;
  // With three words the value is taken literally, so `write KEY -int` stores the string "-int".
  if (args.size() == 3) {
    value = Value(args[2]);
  } else if (args.size() == 4) {
    auto parsed = ParseTyped(args[2], args[3]);
    if (!parsed) {
      err << "Cannot write \"" << args[3] << "\" as " << args[2] << "\n" << kUsage;
      return 1;
    }
    value = *parsed;
  } else {
    err << kUsage;
    return 1;
  }
  std::string error;
  if (!defaults.SetObject(args[1], value, &error)) {
    err << "Could not write domain " << defaults.domain() << ": " << error << "\n";
    return 1;
  }
  return 0;
}

int Delete(UserDefaults& defaults, const std::vector<std::string>& args, std::ostream& err) {
  bool removed = false;
  std::string error;
  // With no key, the whole domain is removed.
  bool ok = args.size() == 1 ? defaults.RemoveDomain(&removed, &error)
                             : defaults.RemoveObject(args[1], &removed, &error);
  if (!ok) {
    err << error << "\n";
    return 1;
  }
  // A call that succeeded but found nothing to remove still exits with 1.
  if (!removed) {
    if (args.size() == 1)
      err << "\nDomain (" << defaults.domain() << ") not found.\nDefaults have not been changed.\n";
    else
      err << "\nDomain (" << defaults.domain() << ") key (" << args[1]
          << ") not found.\nDefaults have not been changed.\n";
    return 1;
  }
  return 0;
}

}  // namespace

int RunDefaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // No arguments is a usage error on `err` with status 1; an explicit help request prints to `out`
  // with status 0.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 1 : 0;
  }
  UserDefaults& defaults = UserDefaults::Standard();
  const std::string& verb = args[0];
  // read and delete accept at most one key, and Write checks its own counts.
  if (verb == "read" && args.size() <= 2) return Read(defaults, args, out, err);
  if (verb == "write") return Write(defaults, args, err);
  if (verb == "delete" && args.size() <= 2) return Delete(defaults, args, err);
  err << kUsage;
  return 1;
}

}  // namespace lumen::mac
