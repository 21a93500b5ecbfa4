#include "mac/sys/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace lumen::mac {
namespace {

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<Value> ToValue(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // libplist keeps integers unsigned; negative integers come back in two's complement.
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string text = s ? s : "";
      std::free(s);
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
        auto v = ToValue(plist_array_get_item(node, i));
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
        auto v = ToValue(item);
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

plist_t FromValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBoolean: return plist_new_bool(v.AsBoolean() ? 1 : 0);
    case Value::Kind::kInteger: return plist_new_uint(static_cast<uint64_t>(v.AsInteger()));
    case Value::Kind::kReal: return plist_new_real(v.AsReal());
    case Value::Kind::kDecimal: {
      const Decimal& d = v.AsDecimal();
      if (d.exponent >= 0 && d.digits.size() + d.exponent <= 18)
        return plist_new_uint(static_cast<uint64_t>(std::strtoll(d.ToPlainString().c_str(), nullptr, 10)));
      return plist_new_real(d.ToDouble());
    }
    case Value::Kind::kString: return plist_new_string(v.AsString().c_str());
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
        plist_t p = FromValue(item);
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
        plist_t p = FromValue(item);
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
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  PlistPtr guard(root);
  return ToValue(root);
}

std::optional<std::string> PropertyListData(const Value& root, PropertyListFormat format) {
  plist_t p = FromValue(root);
  if (!p) return std::nullopt;
  PlistPtr guard(p);
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PropertyListFormat::kXml) {
    plist_to_xml(p, &out, &len);
    if (!out) return std::nullopt;
    std::string s(out, len);
    plist_to_xml_free(out);
    return s;
  }
  plist_to_bin(p, &out, &len);
  if (!out) return std::nullopt;
  std::string s(out, len);
  plist_to_bin_free(out);
  return s;
}

}  // namespace lumen::mac
