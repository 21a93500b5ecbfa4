#include "mac/sys/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumen::mac {
namespace {

constexpr std::size_t kMaxDigits = 38;
// The platform's decimal type keeps its power of ten in one signed byte.
constexpr long kMaxExponent = 127;
constexpr long kMinExponent = -128;

// Strips leading zeros, moves trailing zeros into the exponent and caps the digit count.
Decimal Normalize(bool negative, std::string digits, long exponent) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  digits.erase(0, first);
  if (digits.size() > kMaxDigits) {
    exponent += static_cast<long>(digits.size() - kMaxDigits);
    digits.resize(kMaxDigits);
  }
  std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<long>(digits.size() - 1 - last);
  digits.resize(last + 1);
  Decimal d;
  d.negative = negative;
  d.digits = std::move(digits);
  d.exponent = static_cast<int>(exponent);
  return d;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  long exponent = 0;
  bool any = false;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++], any = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++], --exponent, any = true;
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    bool eneg = false;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) eneg = text[j++] == '-';
    if (j < text.size() && IsDigit(text[j])) {
      long e = 0;
      while (j < text.size() && IsDigit(text[j])) {
        if (e < 100000) e = e * 10 + (text[j] - '0');
        ++j;
      }
      exponent += eneg ? -e : e;
      i = j;
    }
  }
  if (i != text.size()) return std::nullopt;
  Decimal d = Normalize(negative, std::move(digits), exponent);
  // Beyond the type's range a number has no exact form: too small is zero, too large is not a
  // number at all (written back in full it would be hundreds of kilobytes of zeros).
  if (d.exponent > kMaxExponent) return std::nullopt;
  if (d.exponent < kMinExponent) return Decimal{};
  return d;
}

Decimal Decimal::FromInteger(std::int64_t value) {
  bool negative = value < 0;
  // Through unsigned so that the most negative value has a magnitude too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  return Normalize(negative, std::to_string(magnitude), 0);
}

Decimal Decimal::FromDouble(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  auto parsed = Parse(std::string_view(buf, res.ptr - buf));
  return parsed ? *parsed : Decimal{};
}

std::string Decimal::ToPlainString() const {
  if (digits == "0") return "0";
  std::string out = negative ? "-" : "";
  long point = static_cast<long>(digits.size()) + exponent;  // digits before the decimal point
  if (exponent >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

double Decimal::ToDouble() const {
  std::string text = (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

const Value* Dictionary::Find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::Find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Dictionary::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::Remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Dictionary::operator==(const Dictionary& other) const {
  // Dictionaries are equal as maps: order does not matter.
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const Value* v = other.Find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

Decimal Value::NumberAsDecimal() const {
  switch (kind()) {
    case Kind::kInteger: return Decimal::FromInteger(AsInteger());
    case Kind::kReal: return std::isfinite(AsReal()) ? Decimal::FromDouble(AsReal()) : Decimal{};
    case Kind::kDecimal: return AsDecimal();
    default: return Decimal{};
  }
}

bool Value::BoolValue() const {
  switch (kind()) {
    case Kind::kBoolean: return AsBoolean();
    case Kind::kInteger: return AsInteger() != 0;
    case Kind::kReal: return AsReal() != 0;
    case Kind::kDecimal: return AsDecimal().digits != "0";
    case Kind::kString: {
      const std::string& s = AsString();
      std::size_t i = s.find_first_not_of(" \t\r\n");
      if (i == std::string::npos) return false;
      if (s[i] == '+' || s[i] == '-') ++i;
      while (i < s.size() && s[i] == '0') ++i;
      if (i >= s.size()) return false;
      char c = s[i];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return false;
  }
}

bool Value::operator==(const Value& other) const {
  if (IsNumber() && other.IsNumber()) return NumberAsDecimal() == other.NumberAsDecimal();
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kArray: return AsArray() == other.AsArray();
    case Kind::kDictionary: return AsDictionary() == other.AsDictionary();
    default: return v_ == other.v_;
  }
}

}  // namespace lumen::mac
