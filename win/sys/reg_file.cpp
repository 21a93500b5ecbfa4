/*
 * Reads and writes the registry editor's export text. ParseRegFile strips a byte-order mark,
 * splits lines, joins backslash continuations and requires the header. It then fills one
 * RegFileKey per "[path]" line and one RegFileValue per value line, with ParseData turning data
 * into a type and bytes. WriteRegFile goes the other way through AppendRegFileKey and
 * AppendRegFileValue. The UTF-16LE conversions and case-folding name comparisons both sides use,
 * and PutRegValue uses, are here too.
 */
#include "win/sys/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <optional>

#include "common/text/utf.h"
#include "common/text/utf16le.h"

namespace lumen::win {
namespace {

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

// A '\r' is dropped only at the end, which removes what CRLF line ends leave after the split on
// '\n'.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Key paths make up most of a store's file and are nearly always ASCII: those are widened and
// narrowed unit for unit, the rest goes through the UTF-8 codec.
std::wstring Widen(std::string_view s) {
  std::wstring out(s.size(), L'\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return text::Utf8ToWide(s);
    out[i] = static_cast<wchar_t>(c);
  }
  return out;
}

// Writes in place after out's end. On the first non-ASCII unit, it cuts out back to where it
// started and appends the UTF-8 of the whole view.
void AppendNarrow(std::string& out, std::wstring_view s) {
  const std::size_t start = out.size();
  out.resize(start + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<std::uint32_t>(s[i]) >= 0x80) {
      out.resize(start);
      out += text::WideToUtf8(s);
      return;
    }
    out[start + i] = static_cast<char>(s[i]);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted string starting at s[0] == '"'; "\\" and "\"" are the only escapes, any other
// backslash stands for itself. Sets `rest` to what follows the closing quote.
std::optional<std::string> ReadQuoted(std::string_view s, std::string_view& rest) {
  std::string out;
  // Most quoted text has no escape: taken whole.
  if (std::size_t end = s.find_first_of("\\\"", 1); end != std::string_view::npos && s[end] == '"') {
    rest = s.substr(end + 1);
    return std::string(s.substr(1, end - 1));
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out.push_back(s[++i]);
    } else if (c == '"') {
      rest = s.substr(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// Appends to out without clearing it. Items are one or two hex digits between commas, with spaces
// around them allowed, so "0a, 1" gives 0A 01. Blank text gives no bytes, while an empty item, as
// in "01,,02" or a trailing comma, fails.
bool ParseHexBytes(std::string_view s, std::vector<std::uint8_t>& out) {
  s = Trim(s);
  if (s.empty()) return true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    std::string_view item = Trim(s.substr(start, comma == std::string_view::npos ? s.npos
                                                                                 : comma - start));
    if (item.empty() || item.size() > 2) return false;
    int value = 0;
    for (char c : item) {
      int d = HexDigit(c);
      if (d < 0) return false;
      value = value * 16 + d;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

// The value data after "=". Answers an error text, or empty on success.
std::string ParseData(std::string_view data, RegFileValue& value) {
  data = Trim(data);
  if (data == "-") {
    value.remove = true;
    return {};
  }
  if (!data.empty() && data.front() == '"') {
    std::string_view rest;
    auto text = ReadQuoted(data, rest);
    if (!text) return "unterminated string";
    if (!Trim(rest).empty()) return "unexpected text after the string";
    value.type = kRegSz;
    value.data = TextToRegBytes(Widen(*text));
    return {};
  }
  if (data.starts_with("dword:")) {
    std::string_view digits = Trim(data.substr(6));
    if (digits.empty() || digits.size() > 8) return "a dword needs one to eight hex digits";
    std::uint32_t number = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return "a dword needs one to eight hex digits";
      number = number * 16 + static_cast<std::uint32_t>(d);
    }
    value.type = kRegDword;
    value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    return {};
  }
  if (data.starts_with("hex")) {
    std::string_view rest = data.substr(3);
    std::uint32_t type = kRegBinary;
    if (!rest.empty() && rest.front() == '(') {
      std::size_t close = rest.find(')');
      // close is the offset of ')' in rest, so 1 means "hex()" and more than 9 means over eight
      // digits.
      if (close == std::string_view::npos || close == 1 || close > 9) return "bad hex(type)";
      type = 0;
      for (char c : rest.substr(1, close - 1)) {
        int d = HexDigit(c);
        if (d < 0) return "bad hex(type)";
        type = type * 16 + static_cast<std::uint32_t>(d);
      }
      rest = rest.substr(close + 1);
    }
    if (rest.empty() || rest.front() != ':') return "expected ':' after hex";
    value.type = type;
    if (!ParseHexBytes(rest.substr(1), value.data)) return "bad hex byte list";
    return {};
  }
  return "unknown value data (expected \"text\", dword:, hex: or hex(type):)";
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A name, quoted; ASCII names without going through UTF-8 text first.
void AppendQuotedName(std::string& out, std::wstring_view name) {
  const std::size_t start = out.size();
  out.push_back('"');
  for (wchar_t c : name) {
    if (static_cast<std::uint32_t>(c) >= 0x80) {
      out.resize(start);
      AppendQuoted(out, text::WideToUtf8(name));
      return;
    }
    if (c == L'\\' || c == L'"') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// A REG_SZ that round-trips as a quoted string: terminated, no inner zero, no line break.
std::optional<std::wstring> QuotableText(const RegFileValue& value) {
  const auto& d = value.data;
  if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0)
    return std::nullopt;
  std::wstring text = RegBytesToText(d);
  if (TextToRegBytes(text) != d) return std::nullopt;
  for (wchar_t c : text)
    if (c == L'\r' || c == L'\n') return std::nullopt;
  return text;
}

// lineStart is the position after the last line end in out, or 0 when there is none, since npos +
// 1 wraps to 0. After a wrap it points at the two-space indent, so the indent counts toward the
// width.
void AppendHex(std::string& out, const std::vector<std::uint8_t>& data) {
  static const char* kDigits = "0123456789abcdef";
  std::size_t lineStart = out.rfind('\n') + 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
    if (i + 1 < data.size()) {
      out.push_back(',');
      // Wrap as the registry editor does, keeping lines within 80 columns.
      if (out.size() - lineStart > 76) {
        out += "\\\n  ";
        lineStart = out.size() - 2;
      }
    }
  }
}

}  // namespace

// Each wchar_t is taken as one code point. Values at or above 0x10000 become a surrogate pair, so
// U+1F600 gives D83D DE00, and values past 0x10FFFF become U+FFFD. A zero unit is always appended,
// so L"A" gives 41 00 00 00.
std::vector<std::uint8_t> TextToRegBytes(std::wstring_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * text.size() + 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
  return out;
}

std::wstring RegBytesToText(const std::vector<std::uint8_t>& bytes) {
  std::wstring out = text::Utf16LeToWide(bytes);
  if (std::size_t zero = out.find(L'\0'); zero != std::wstring::npos) out.resize(zero);
  return out;
}

// ASCII codes that are not letters come back unchanged without a call into the locale; letters and
// all other units go through std::towupper.
std::uint32_t RegNameFold(wchar_t c) {
  // ASCII digits and signs have no case in any locale; letters and the rest ask the locale.
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80 && !((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return u;
  return static_cast<std::uint32_t>(std::towupper(static_cast<wint_t>(c)));
}

// Answers -1, 0 or 1 by the folded values of the first differing unit, then by length, so a name
// sorts before any longer name it begins. Equal 32-unit blocks are skipped unfolded.
int RegNamesCompare(std::wstring_view a, std::wstring_view b) {
  std::size_t n = std::min(a.size(), b.size());
  // Paths in one file mostly share long prefixes spelled alike; skip those a block at a time
  // and fold case only where the units differ.
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  while (i + kBlock <= n && std::wmemcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const std::uint32_t x = RegNameFold(a[i]), y = RegNameFold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool RegNamesEqual(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && RegNamesCompare(a, b) == 0;
}

// Linear search. A matched value keeps its name, line and remove flag, taking only type and data;
// an appended one has remove cleared.
void PutRegValue(RegFileKey& key, RegFileValue value) {
  auto same = std::find_if(key.values.begin(), key.values.end(), [&](const RegFileValue& v) {
    return RegNamesEqual(v.name, value.name);
  });
  if (same == key.values.end()) {
    value.remove = false;
    key.values.push_back(std::move(value));
    return;
  }
  same->type = value.type;
  same->data = std::move(value.data);
}

// Keys are cleared first and filled as lines are read, so after a failure document holds the keys
// read before the bad line.
bool ParseRegFile(std::string_view bytes, const std::string& fileName, RegFileDocument& document,
                  std::string& error) {
  std::string decoded;
  // FF FE means UTF-16LE, re-encoded into decoded, which bytes then views. EF BB BF, the UTF-8
  // mark, is skipped.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    decoded = text::WideToUtf8(text::Utf16LeToWide(bytes.substr(2)));
    bytes = decoded;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  auto fail = [&](int line, const std::string& what) {
    error = fileName + ":" + std::to_string(line) + ": " + what;
    return false;
  };

  std::vector<std::string_view> lines;
  // The <= keeps a final empty line after a trailing '\n' and makes empty input one empty line.
  for (std::size_t pos = 0; pos <= bytes.size();) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }

  document.keys.clear();
  bool headerSeen = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The 1-based number of the first physical line, used in errors even when continuation lines
    // were joined to it.
    int firstLine = static_cast<int>(i) + 1;
    std::string_view line = Trim(lines[i]);
    // Hex lists continue over lines that end in a backslash; only those are copied.
    std::string logical;
    // Only a non-key line ending in a backslash, with a line after it, is joined: `"a"=hex:01,\`
    // followed by `  02` becomes `"a"=hex:01,02`. Each joined line is trimmed and may continue in
    // turn.
    if (!line.empty() && line.back() == '\\' && line.front() != '[' && i + 1 < lines.size()) {
      logical = line;
      while (!logical.empty() && logical.back() == '\\' && logical.front() != '[' &&
             i + 1 < lines.size()) {
        logical.pop_back();
        logical += Trim(lines[++i]);
      }
      line = logical;
    }
    // Blank and ';' lines are skipped everywhere, before the header too.
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      if (line != kRegFileHeader)
        return fail(firstLine, "not a registry file: the first line must be \"" +
                                   std::string(kRegFileHeader) + "\"");
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return fail(firstLine, "a key line must end with ']'");
      RegFileKey key;
      key.line = firstLine;
      // The text between the brackets, untrimmed; a leading '-' marks the key for removal.
      std::string_view path = line.substr(1, line.size() - 2);
      if (!path.empty() && path.front() == '-') {
        key.remove = true;
        path.remove_prefix(1);
      }
      if (path.empty()) return fail(firstLine, "empty key name");
      key.path = Widen(path);
      // Room for the key's values at once: a key may hold a hundred thousand.
      std::size_t values = 0;
      // Counts lines starting with '"' or '@' up to the next key line. The count only feeds
      // reserve, so continuation lines merely make it approximate.
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view next = Trim(lines[j]);
        if (next.empty()) continue;
        if (next.front() == '[') break;
        values += next.front() == '"' || next.front() == '@';
      }
      key.values.reserve(values);
      document.keys.push_back(std::move(key));
      continue;
    }
    if (document.keys.empty()) return fail(firstLine, "a value before the first [key] line");
    if (document.keys.back().remove)
      return fail(firstLine, "a value under a key that is being removed");
    RegFileValue value;
    value.line = firstLine;
    std::string_view rest;
    if (line.front() == '@') {
      rest = line.substr(1);
    } else if (line.front() == '"') {
      auto name = ReadQuoted(line, rest);
      if (!name) return fail(firstLine, "unterminated value name");
      value.name = Widen(*name);
    } else {
      return fail(firstLine, "expected [key], \"name\"=data or @=data");
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') return fail(firstLine, "expected '=' after the name");
    std::string problem = ParseData(rest.substr(1), value);
    if (!problem.empty()) return fail(firstLine, problem);
    document.keys.back().values.push_back(std::move(value));
  }
  // A file of only blank or comment lines reaches here without a header.
  if (!headerSeen)
    return fail(1, "not a registry file: the first line must be \"" +
                       std::string(kRegFileHeader) + "\"");
  return true;
}

// Forms are tried in order: "-" for a removal, a quoted string for a REG_SZ that QuotableText
// accepts, dword: for a four-byte REG_DWORD, then hex: for REG_BINARY and hex(n): for everything
// else. So an unquotable REG_SZ becomes hex(1):.
void AppendRegFileValue(std::string& out, const RegFileValue& value) {
  if (value.name.empty()) {
    out += "@";
  } else {
    AppendQuotedName(out, value.name);
  }
  out += "=";
  if (value.remove) {
    out += "-\n";
    return;
  }
  if (value.type == kRegSz) {
    if (auto text = QuotableText(value)) {
      AppendQuoted(out, text::WideToUtf8(*text));
      out += "\n";
      return;
    }
  }
  static const char* kDigits = "0123456789abcdef";
  if (value.type == kRegDword && value.data.size() == 4) {
    std::uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                      (static_cast<std::uint32_t>(value.data[3]) << 24);
    char line[] = "dword:00000000\n";
    // Fills positions 13 down to 6, lowest digit first, so 42 gives "dword:0000002a".
    for (int i = 13; i >= 6; --i, n >>= 4) line[i] = kDigits[n & 15];
    out += line;
    return;
  }
  if (value.type == kRegBinary) {
    out += "hex:";
  } else {
    char digits[8];
    int count = 0;
    // The count == 0 test lets type 0 produce one digit, "hex(0):". Other types get lower-case hex
    // without leading zeros, so type 0x10 gives "hex(10):", read from the reversed digits below.
    for (std::uint32_t n = value.type; count == 0 || n != 0; n >>= 4) digits[count++] = kDigits[n & 15];
    out += "hex(";
    while (count > 0) out += digits[--count];
    out += "):";
  }
  AppendHex(out, value.data);
  out += "\n";
}

void AppendRegFileKey(std::string& out, const RegFileKey& key) {
  out += key.remove ? "[-" : "[";
  AppendNarrow(out, key.path);
  out += "]\n";
  for (const auto& value : key.values) AppendRegFileValue(out, value);
  out += "\n";
}

std::string WriteRegFile(const RegFileDocument& document) {
  std::string out(kRegFileHeader);
  out += "\n\n";
  for (const auto& key : document.keys) AppendRegFileKey(out, key);
  return out;
}

}  // namespace lumen::win
