#include "mac/sys/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace lumen::mac {
namespace {

// Deeper trees are refused: reading and writing them recurses once per level, and no settings
// file nests anywhere near this.
constexpr int kMaxDepth = 512;

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string XmlOf(plist_t node) {
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &out, &len);
  if (!out) return {};
  std::string s(out, len);
  plist_to_xml_free(out);
  return s;
}

// Whether `text` can stand in an XML property list and come back the same in every reader:
// UTF-8, and no character XML 1.0 forbids (C0 controls but tab, line feed and carriage return;
// U+FFFE, U+FFFF). NUL is among them: the library itself cannot carry it.
bool RepresentableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      if (b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r') return false;
      ++i;
      continue;
    }
    const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF)
      return false;
    i += len;
  }
  return true;
}

// An integer node for a value above the signed range. The library writes every value it is
// given as signed, so the node is read from its own text, which keeps the value unsigned.
plist_t NewLargeUnsigned(const std::string& digits) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                          digits + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node;
}

// How deep <array> and <dict> elements nest in an XML property list, looked at before the
// library builds the tree.
int XmlNesting(std::string_view xml) {
  int depth = 0, deepest = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    const std::string_view tag = xml.substr(at + 1);
    const bool closing = tag.starts_with("/");
    const std::string_view name = closing ? tag.substr(1) : tag;
    std::size_t len = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
    if (len == 0 || len >= name.size()) continue;
    const char after = name[len];
    if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\n' && after != '\r')
      continue;
    if (closing) {
      --depth;
      continue;
    }
    const std::size_t end = xml.find('>', at);
    if (end != std::string_view::npos && xml[end - 1] == '/') continue;  // <array/>
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

std::optional<Value> ToValue(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // libplist keeps integers unsigned; negative integers come back in two's complement. Above
      // the signed range only the node's own text tells a large value from a negative one.
      if (u > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          XmlOf(node).find("<integer>-") == std::string::npos) {
        Decimal d;
        d.digits = std::to_string(u);
        return Value(std::move(d));
      }
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // Through the pointer and length: a NUL inside would trip the library's own check.
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      std::string text(s ? s : "", s ? len : 0);
      if (text.find('\0') != std::string::npos) return std::nullopt;
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      char* p = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &p, &len);
      Data d{std::string(p ? p : "", p ? len : 0)};
      std::free(p);
      return Value(std::move(d));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{sec + usec / 1e6});
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_ARRAY: {
      Array a;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = ToValue(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto v = ToValue(item, depth + 1);
        std::string k = key ? key : "";
        std::free(key);
        if (!v) {
          std::free(it);
          return std::nullopt;
        }
        d.Set(std::move(k), std::move(*v));
      }
      std::free(it);
      return Value(std::move(d));
    }
    default:
      return std::nullopt;
  }
}

plist_t FromValue(const Value& v, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBoolean: return plist_new_bool(v.AsBoolean() ? 1 : 0);
    case Value::Kind::kInteger: return plist_new_uint(static_cast<uint64_t>(v.AsInteger()));
    case Value::Kind::kReal: return plist_new_real(v.AsReal());
    case Value::Kind::kDecimal: {
      const Decimal& d = v.AsDecimal();
      if (d.exponent >= 0 && d.digits.size() + d.exponent <= 20) {
        // An integer: signed when it fits, unsigned up to 2^64 - 1, else a real as before.
        const std::string plain = d.ToPlainString();
        errno = 0;
        const long long n = std::strtoll(plain.c_str(), nullptr, 10);
        if (errno == 0) return plist_new_uint(static_cast<uint64_t>(n));
        if (!d.negative) {
          errno = 0;
          std::strtoull(plain.c_str(), nullptr, 10);
          if (errno == 0) return NewLargeUnsigned(plain);
        }
      }
      return plist_new_real(d.ToDouble());
    }
    case Value::Kind::kString:
      if (!RepresentableText(v.AsString())) return nullptr;
      return plist_new_string(v.AsString().c_str());
    case Value::Kind::kData:
      return plist_new_data(v.AsData().bytes.data(), v.AsData().bytes.size());
    case Value::Kind::kDate: {
      double s = v.AsDate().seconds_since_2001;
      double whole = std::floor(s);
      if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()))
        return nullptr;
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((s - whole) * 1e6));
    }
    case Value::Kind::kArray: {
      plist_t a = plist_new_array();
      for (const Value& item : v.AsArray()) {
        plist_t p = FromValue(item, depth + 1);
        if (!p) {
          plist_free(a);
          return nullptr;
        }
        plist_array_append_item(a, p);
      }
      return a;
    }
    case Value::Kind::kDictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [key, item] : v.AsDictionary()) {
        plist_t p = RepresentableText(key) ? FromValue(item, depth + 1) : nullptr;
        if (!p) {
          plist_free(d);
          return nullptr;
        }
        plist_dict_set_item(d, key.c_str(), p);
      }
      return d;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> PropertyListFromData(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const bool binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
  // XML holds no NUL, and nesting is looked at before the library recurses through it.
  if (!binary && (bytes.find('\0') != std::string_view::npos || XmlNesting(bytes) > kMaxDepth))
    return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  PlistPtr guard(root);
  // A key holding a NUL would trip the library's own check when read; its XML form shows it.
  if (binary && XmlOf(root).find('\0') != std::string::npos) return std::nullopt;
  return ToValue(root, 0);
}

std::optional<std::string> PropertyListData(const Value& root, PropertyListFormat format) {
  plist_t p = FromValue(root, 0);
  if (!p) return std::nullopt;
  PlistPtr guard(p);
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PropertyListFormat::kXml) {
    std::string s = XmlOf(p);
    if (s.empty()) return std::nullopt;
    // XML readers turn a carriage return in text into a line feed; as a character reference it
    // stays itself. The library writes line feeds only, so every one here is the data's.
    std::string escaped;
    escaped.reserve(s.size());
    for (char c : s) {
      if (c == '\r') {
        escaped += "&#13;";
      } else {
        escaped += c;
      }
    }
    return escaped;
  }
  plist_to_bin(p, &out, &len);
  if (!out) return std::nullopt;
  std::string s(out, len);
  plist_to_bin_free(out);
  return s;
}

}  // namespace lumen::mac
