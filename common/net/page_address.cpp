#include "common/net/page_address.h"

#include <vector>

namespace lumen::net {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string SchemeOfEngineForm(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = Lower(text[i]);
    const bool letter = c >= 'a' && c <= 'z';
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return {};
  }
  return Lowered(text.substr(0, colon));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" decoded; a "%" without two hex digits stays, as the engine keeps it.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The engine's single- and double-dot segments, escaped dots included.
bool IsDot(std::string_view segment) {
  const std::string s = Lowered(segment);
  return s == "." || s == "%2e";
}
bool IsDoubleDot(std::string_view segment) {
  const std::string s = Lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

}  // namespace

std::string EngineForm(std::string_view url) {
  std::size_t begin = 0, end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') out += url[i];
  return out;
}

std::string SchemeOfAddress(std::string_view url) { return SchemeOfEngineForm(EngineForm(url)); }

JudgedAddress AddressToJudge(std::string_view url) {
  std::string current = EngineForm(url);
  bool wrapped = false;
  for (;;) {
    const std::string scheme = SchemeOfEngineForm(current);
    const std::string rest = scheme.empty() ? std::string() : EngineForm(std::string_view(current).substr(scheme.size() + 1));
    if (scheme == "view-source") {
      current = rest;
      wrapped = true;
      continue;
    }
    if (scheme == "blob") {
      const std::string inner = SchemeOfEngineForm(rest);
      if (inner == "http" || inner == "https") return {JudgedAddress::Kind::kAddress, rest};
      if (inner == "file" && FileAddressPath(rest)) return {JudgedAddress::Kind::kLocalOrigin, rest};
      if (rest.compare(0, 5, "null/") == 0) return {JudgedAddress::Kind::kLocalOrigin, rest};
      return {JudgedAddress::Kind::kRefused, rest};
    }
    return {JudgedAddress::Kind::kAddress, wrapped ? current : std::string(url)};
  }
}

std::optional<std::string> FileAddressPath(std::string_view url) {
  const std::string text = EngineForm(url);
  if (SchemeOfEngineForm(text) != "file") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t i = 0;
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    std::size_t end = 2;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string host = Lowered(PercentDecoded(rest.substr(2, end - 2)));
    if (!host.empty() && host != "localhost") return std::nullopt;
    i = end;
  }
  std::vector<std::string> names;
  while (i <= rest.size()) {
    std::size_t end = i;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view segment = rest.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || IsDot(segment)) continue;
    if (IsDoubleDot(segment)) {
      if (!names.empty()) names.pop_back();
      continue;
    }
    std::string name = PercentDecoded(segment);
    // A decoded separator or NUL would name another file than the address shows.
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." || name == "..")
      return std::nullopt;
    names.push_back(std::move(name));
  }
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  return path.empty() ? std::string("/") : path;
}

}  // namespace lumen::net
