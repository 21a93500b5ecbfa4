#pragma once
// The registry editor's export format ("Windows Registry Editor Version 5.00"): parsing and
// writing. Used by the registry store for its files and by `lumenwin reg import`.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::win {

struct RegFileValue {
  std::wstring name;               // empty: the key's default value, written "@"
  std::uint32_t type = 0;          // REG_* number
  std::vector<std::uint8_t> data;  // the bytes Windows stores (text as UTF-16LE)
  bool remove = false;             // "name"=-   (only in files to import)
  int line = 0;
};

struct RegFileKey {
  std::wstring path;               // full path, root name first, "\" between levels
  std::vector<RegFileValue> values;
  bool remove = false;             // [-path]    (only in files to import)
  int line = 0;
};

struct RegFileDocument {
  std::vector<RegFileKey> keys;
};

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// Accepts UTF-8 (with or without byte-order mark) and UTF-16LE with its byte-order mark. On
// failure answers false and `error` reads "<fileName>:<line>: <what is wrong>".
bool ParseRegFile(std::string_view bytes, const std::string& fileName, RegFileDocument& document,
                  std::string& error);
// UTF-8 text in the export format; values that a quoted string cannot hold exactly (line breaks,
// inner zeros, a missing terminator) are written as "hex(1):" so nothing is lost.
std::string WriteRegFile(const RegFileDocument& document);
// The same text piece by piece: a file is kRegFileHeader, two line ends, then each key's lines.
// A key's lines (its "[path]" line, its values, the blank line after them) and a value's line
// depend on nothing else in the file, so a writer may keep them and rewrite only what changed.
void AppendRegFileKey(std::string& out, const RegFileKey& key);
void AppendRegFileValue(std::string& out, const RegFileValue& value);

// Text <-> the UTF-16LE bytes with terminator that REG_SZ and REG_EXPAND_SZ values hold.
std::vector<std::uint8_t> TextToRegBytes(std::wstring_view text);
std::wstring RegBytesToText(const std::vector<std::uint8_t>& bytes);  // stops at the first zero

// Case-insensitive comparison of key and value names, as the registry compares them.
bool RegNamesEqual(std::wstring_view a, std::wstring_view b);
int RegNamesCompare(std::wstring_view a, std::wstring_view b);
// One unit of a name as those compare it (its upper case), for hashing names alike.
std::uint32_t RegNameFold(wchar_t c);

// Sets a value of `key`: one of the same name (compared as the registry does) takes the new type
// and data and keeps its own spelling; otherwise the value is appended.
void PutRegValue(RegFileKey& key, RegFileValue value);

}  // namespace lumen::win
