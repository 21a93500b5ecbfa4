#pragma once
// The one value tree of the Mac flavour: what the platform keeps in dictionaries, arrays, strings,
// numbers, null, data and dates. The JSON text, user defaults, notifications and the parameter
// file all speak it. Booleans are a kind of their own so that true/false never turn into 1/0.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumen::mac {

// An exact decimal number, as the JSON reader produces: sign, significant digits and a power of
// ten. At most 38 significant digits are kept, as the platform's decimal type does.
struct Decimal {
  bool negative = false;
  std::string digits = "0";  // no leading zeros; "0" for zero
  int exponent = 0;          // value = digits * 10^exponent

  static std::optional<Decimal> Parse(std::string_view text);  // [-]digits[.digits][e[+-]digits]
  static Decimal FromInteger(std::int64_t value);
  static Decimal FromDouble(double value);  // shortest round-trip digits; NaN/inf not allowed
  // Plain decimal form without exponent: 200, -1, 0.5, 1500.
  std::string ToPlainString() const;
  double ToDouble() const;
  bool operator==(const Decimal&) const = default;
};

class Value;
using Array = std::vector<Value>;

// Keys keep the order in which they were first set; setting an existing key replaces its value
// in place.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  void Set(std::string key, Value value);
  bool Remove(std::string_view key);
  // Defined below Value: a vector of an incomplete type has no usable members yet.
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

struct Null {
  bool operator==(const Null&) const = default;
};
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
struct Date {
  double seconds_since_2001 = 0;  // the platform's reference date, 2001-01-01 00:00:00 UTC
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  enum class Kind { kNull, kBoolean, kInteger, kReal, kDecimal, kString, kData, kDate, kArray, kDictionary };

  Value() : v_(Null{}) {}
  Value(Null) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Decimal d) : v_(std::move(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Dictionary d) : v_(std::make_shared<Dictionary>(std::move(d))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBoolean() const { return kind() == Kind::kBoolean; }
  bool IsNumber() const {
    return kind() == Kind::kInteger || kind() == Kind::kReal || kind() == Kind::kDecimal;
  }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsDictionary() const { return kind() == Kind::kDictionary; }

  bool AsBoolean() const { return std::get<bool>(v_); }
  std::int64_t AsInteger() const { return std::get<std::int64_t>(v_); }
  double AsReal() const { return std::get<double>(v_); }
  const Decimal& AsDecimal() const { return std::get<Decimal>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Data& AsData() const { return std::get<Data>(v_); }
  const Date& AsDate() const { return std::get<Date>(v_); }
  const Array& AsArray() const { return *std::get<std::shared_ptr<Array>>(v_); }
  Array& AsArray() { return Mutable<Array>(); }
  const Dictionary& AsDictionary() const { return *std::get<std::shared_ptr<Dictionary>>(v_); }
  Dictionary& AsDictionary() { return Mutable<Dictionary>(); }

  // Any number (not a boolean) as an exact decimal.
  Decimal NumberAsDecimal() const;
  // The platform's boolValue: booleans as they are, numbers non-zero, strings starting with
  // Y/y/T/t or a non-zero digit; everything else false.
  bool BoolValue() const;

  bool operator==(const Value& other) const;

 private:
  template <typename T>
  T& Mutable() {
    // Copies share nested containers until one of them is changed.
    auto& p = std::get<std::shared_ptr<T>>(v_);
    if (p.use_count() > 1) p = std::make_shared<T>(*p);
    return *p;
  }
  std::variant<Null, bool, std::int64_t, double, Decimal, std::string, Data, Date,
               std::shared_ptr<Array>, std::shared_ptr<Dictionary>>
      v_;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }

}  // namespace lumen::mac
