#include "common/net/page_policy.h"

#include <cstdlib>

#include "common/os/loopback_address.h"

namespace lumen::net {

namespace {

const char* const kDefaultMakerDomains[] = {"zemba.com", "zembacam.com", "zemba-software.com"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  return os::IsLoopbackAddress(host);
}

}  // namespace

std::vector<std::string> MakerDomains() {
  std::vector<std::string> domains;
  const char* setting = std::getenv("LUMEN_MAKER_DOMAINS");
  if (setting == nullptr || *setting == '\0') {
    for (const char* domain : kDefaultMakerDomains) domains.emplace_back(domain);
    return domains;
  }
  std::string current;
  for (char c : std::string(setting) + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) domains.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return domains;
}

PagePolicy::PagePolicy() : PagePolicy(MakerDomains(), {}) {}

PagePolicy::PagePolicy(std::vector<std::string> makerDomains, std::vector<std::string> extraHosts) {
  for (auto& d : makerDomains) makerDomains_.push_back(Lower(d));
  for (auto& h : extraHosts) AllowHost(std::move(h));
}

void PagePolicy::AllowHost(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  extraHosts_.push_back(Lower(host));
}

bool PagePolicy::AllowsHost(std::string_view rawHost) const {
  std::string host = Lower(rawHost);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A trailing dot names the same host.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (IsLoopback(host)) return true;
  for (const auto& extra : extraHosts_)
    if (host == extra) return true;
  for (const auto& domain : makerDomains_)
    if (EndsWith(host, "." + domain)) return true;
  return false;
}

bool PagePolicy::AllowsOrigin(std::string_view origin) const {
  std::string text = Lower(origin);
  std::string_view rest;
  if (text.rfind("http://", 0) == 0) {
    rest = std::string_view(text).substr(7);
  } else if (text.rfind("https://", 0) == 0) {
    rest = std::string_view(text).substr(8);
  } else {
    return true;  // "null" (a local file) or no web origin at all
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return AllowsHost(host);
}

}  // namespace lumen::net
