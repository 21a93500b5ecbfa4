#include "mac/bridge/json_text.h"

#include <cstdint>
#include <type_traits>

namespace lumen::mac {

// --- writer -------------------------------------------------------------------------------

std::string JsonIndentStringForLevel(int level) {
  if (level == -1) return "";
  std::string s = "\n";
  for (int i = 0; i < level; ++i) s += '\t';
  return s;
}

std::string JsonStringForString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string JsonStringForArray(const Array& array, int level) {
  std::string out = "[";
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonStringForValue(array[i], level);
  }
  return out + "]";
}

std::string JsonStringForValue(const Value& value, int level) {
  switch (value.kind()) {
    case Value::Kind::kString: return JsonStringForString(value.AsString());
    case Value::Kind::kDictionary: return JsonStringValueWithIndentLevel(value.AsDictionary(), level + 1);
    case Value::Kind::kArray: return JsonStringForArray(value.AsArray(), level);
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBoolean: return value.AsBoolean() ? "true" : "false";
    case Value::Kind::kReal:
      if (value.AsReal() != value.AsReal()) return "NaN";
      [[fallthrough]];
    case Value::Kind::kInteger:
    case Value::Kind::kDecimal: return value.NumberAsDecimal().ToPlainString();
    case Value::Kind::kData:
    case Value::Kind::kDate: return "";  // no JSON form; no answer of this program holds one
  }
  return "";
}

std::string JsonStringValueWithIndentLevel(const Dictionary& dictionary, int level) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) out += ",";
    first = false;
    out += JsonIndentStringForLevel(level);
    out += " " + JsonStringForString(key) + " : " + JsonStringForValue(value, level);
  }
  return out + "}";
}

std::string JsonStringValue(const Dictionary& dictionary) {
  return JsonStringValueWithIndentLevel(dictionary, 0);
}

// --- reader -------------------------------------------------------------------------------

namespace {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  bool ScanObject(Dictionary* out) {
    std::size_t brace = s_.find('{', pos_);
    pos_ = brace == std::string_view::npos ? s_.size() : brace;
    if (!ScanConstant('{')) return false;
    ScanWhiteSpace();
    Dictionary dict;
    for (;;) {
      std::string key;
      if (!ScanString(&key)) break;
      if (!ScanConstant(':')) break;
      Value value;
      if (!ScanValue(&value)) break;
      dict.Set(std::move(key), std::move(value));
      ScanWhiteSpace();
      if (Peek() == ',') ScanConstant(',');
    }
    if (!ScanConstant('}')) return false;
    *out = std::move(dict);
    return true;
  }

 private:
  int Peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

  // Length of the white-space or line-break character at `at`, 0 when there is none.
  std::size_t WhiteSpaceAt(std::size_t at) const {
    if (at >= s_.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s_[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Past the end there is no byte at all: a cut sequence must not count as a whole one.
    auto byte = [&](std::size_t i) -> int {
      return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : 0x100;
    };
    if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
    if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;                    // U+1680
    if (c == 0xe2 && byte(1) == 0x80 && (byte(2) <= 0x8a || byte(2) == 0xa8 || byte(2) == 0xa9 || byte(2) == 0xaf))
      return 3;                                                                        // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;                    // U+205F
    if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                    // U+3000
    return 0;
  }

  bool ScanWhiteSpace() {
    std::size_t start = pos_;
    while (std::size_t n = WhiteSpaceAt(pos_)) pos_ += n;
    return pos_ != start;
  }

  // The platform scanner's string scan: skips white space first, moves only when found.
  bool ScanConstant(char c) {
    std::size_t at = pos_;
    while (std::size_t n = WhiteSpaceAt(at)) at += n;
    if (at < s_.size() && s_[at] == c) {
      pos_ = at + 1;
      return true;
    }
    return false;
  }

  bool ScanValue(Value* out) {
    ScanWhiteSpace();
    int c = Peek();
    if (c == '{' || c == '[') {
      // Deeper text than any answer or file of ours holds is refused rather than allowed to
      // exhaust the stack.
      if (depth_ >= kMaxDepth) return false;
      ++depth_;
      bool ok = c == '{' ? ScanNested<Dictionary>(out) : ScanNested<Array>(out);
      --depth_;
      return ok;
    }
    switch (c) {
      case '"': {
        std::string s;
        if (!ScanString(&s)) return false;
        *out = Value(std::move(s));
        return true;
      }
    }
    std::string_view rest = s_.substr(pos_);
    for (auto [word, value] : {std::pair{std::string_view("true"), Value(true)},
                               std::pair{std::string_view("false"), Value(false)},
                               std::pair{std::string_view("null"), Value()}}) {
      if (rest.substr(0, word.size()) == word) {
        pos_ += word.size();
        *out = value;
        return true;
      }
    }
    if ((c >= '0' && c <= '9') || c == '-') return ScanNumber(out);
    return false;
  }

  template <typename Container>
  bool ScanNested(Value* out) {
    Container container;
    bool ok;
    if constexpr (std::is_same_v<Container, Dictionary>) ok = ScanObject(&container);
    else ok = ScanArray(&container);
    if (!ok) return false;
    *out = Value(std::move(container));
    return true;
  }

  bool ScanNumber(Value* out) {
    std::size_t at = pos_;
    while (std::size_t n = WhiteSpaceAt(at)) at += n;
    std::size_t i = at;
    auto digits = [&] {
      std::size_t start = i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      return i - start;
    };
    if (i < s_.size() && (s_[i] == '-' || s_[i] == '+')) ++i;
    std::size_t n = digits();
    if (i < s_.size() && s_[i] == '.') {
      std::size_t dot = i++;
      std::size_t f = digits();
      if (f == 0) i = dot;
      n += f;
    }
    if (n == 0) return false;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t e = i++;
      if (i < s_.size() && (s_[i] == '-' || s_[i] == '+')) ++i;
      if (digits() == 0) i = e;
    }
    auto d = Decimal::Parse(s_.substr(at, i - at));
    if (!d) return false;
    pos_ = i;
    *out = Value(std::move(*d));
    return true;
  }

  bool ScanArray(Array* out) {
    ScanConstant('[');
    Array a;
    for (;;) {
      Value v;
      if (!ScanValue(&v)) break;
      a.push_back(std::move(v));
      ScanWhiteSpace();
      if (Peek() == ',') ScanConstant(',');
    }
    if (!ScanConstant(']')) return false;
    *out = std::move(a);
    return true;
  }

  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Four upper-case hexadecimal digits at `at`.
  bool HexUnit(std::size_t at, std::uint32_t* unit) const {
    if (at + 4 > s_.size()) return false;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    *unit = v;
    return true;
  }

  bool ScanString(std::string* out) {
    if (!ScanConstant('"')) return false;
    std::string s;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_];
      if (c == '"') break;
      if (c != '\\') {
        s += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!HexUnit(pos_, &unit)) return false;
          pos_ += 4;
          if (unit >= 0xd800 && unit <= 0xdbff && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            std::uint32_t low = 0;
            if (HexUnit(pos_ + 2, &low) && low >= 0xdc00 && low <= 0xdfff) {
              pos_ += 6;
              AppendUtf8(s, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
              break;
            }
          }
          // A surrogate without its partner has no UTF-8 form.
          AppendUtf8(s, unit >= 0xd800 && unit <= 0xdfff ? 0xfffd : unit);
          break;
        }
        default:
          // Kept as written: the backslash now, the character on the next turn.
          s += '\\';
          pos_ -= 1;
      }
    }
    if (!ScanConstant('"')) return false;
    *out = std::move(s);
    return true;
  }

  static constexpr int kMaxDepth = 512;
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Dictionary> DictionaryWithJSONString(std::string_view text) {
  JsonScanner scanner(text);
  Dictionary d;
  if (!scanner.ScanObject(&d)) return std::nullopt;
  return d;
}

}  // namespace lumen::mac
