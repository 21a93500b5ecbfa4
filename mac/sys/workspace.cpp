#include "mac/sys/workspace.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "mac/sys/file_manager.h"
#include "mac/sys/task.h"

namespace lumen::mac {
namespace {

// An opener that cannot open something says so at once (no application for it, no such file);
// one still running after this has taken the request and may go on for as long as the
// application it started (some openers run the browser in the foreground). Every other route
// waits meanwhile, so the bridge waits no longer than this, never for the opener's whole run.
constexpr std::chrono::milliseconds kOpenerWait{1000};

std::string DesktopOpener() {
  if (const char* o = std::getenv("LUMEN_OPENER"); o && *o) return o;
  return "xdg-open";
}

bool HasScheme(const std::string& url) {
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool RunOpener(const std::string& target) {
  BoundedResult r = RunProgramBounded(DesktopOpener(), {target}, kOpenerWait);
  return r.launched && (!r.status || *r.status == 0);
}

std::vector<std::string> DataDirectories() {
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  dirs.push_back(home && *home == '/' ? home : HomeDirectory() + "/.local/share");
  const char* list = std::getenv("XDG_DATA_DIRS");
  std::string all = list && *list ? list : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string d = all.substr(start, end - start);
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
    start = end + 1;
  }
  for (auto& d : dirs)
    while (d.size() > 1 && d.back() == '/') d.pop_back();
  return dirs;
}

std::vector<std::string> XmlFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) files.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::string DecodeEntities(std::string s) {
  static const std::pair<const char*, const char*> table[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : table) {
    std::string f = from;
    for (std::size_t p = s.find(f); p != std::string::npos; p = s.find(f, p + 1)) s.replace(p, f.size(), to);
  }
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The text of the first <id> element (attributes allowed), entities decoded.
std::optional<std::string> ComponentId(const std::string& xml) {
  for (std::size_t p = xml.find("<id"); p != std::string::npos; p = xml.find("<id", p + 1)) {
    char next = p + 3 < xml.size() ? xml[p + 3] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n') continue;
    std::size_t open_end = xml.find('>', p);
    std::size_t close = xml.find("</id>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) return std::nullopt;
    return Trim(DecodeEntities(xml.substr(open_end + 1, close - open_end - 1)));
  }
  return std::nullopt;
}

std::optional<std::string> Attribute(const std::string& tag, const std::string& name) {
  for (std::size_t p = tag.find(name); p != std::string::npos; p = tag.find(name, p + 1)) {
    if (p == 0 || !std::isspace(static_cast<unsigned char>(tag[p - 1]))) continue;
    std::size_t q = p + name.size();
    while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) ++q;
    if (q >= tag.size() || tag[q] != '=') continue;
    ++q;
    while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) ++q;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    std::size_t end = tag.find(tag[q], q + 1);
    if (end == std::string::npos) return std::nullopt;
    return DecodeEntities(tag.substr(q + 1, end - q - 1));
  }
  return std::nullopt;
}

// The version of the newest release: the latest date or timestamp; without dates, the first one
// listed (metainfo lists releases newest first).
std::optional<std::string> NewestReleaseVersion(const std::string& xml) {
  std::optional<std::string> best_version;
  std::string best_date;
  for (std::size_t p = xml.find("<release"); p != std::string::npos; p = xml.find("<release", p + 1)) {
    char next = p + 8 < xml.size() ? xml[p + 8] : '\0';
    if (next != ' ' && next != '\t' && next != '\n' && next != '>' && next != '/') continue;
    std::size_t end = xml.find('>', p);
    if (end == std::string::npos) break;
    std::string tag = xml.substr(p, end - p);
    auto version = Attribute(tag, "version");
    if (!version) continue;
    std::string date;
    if (auto ts = Attribute(tag, "timestamp")) {
      std::time_t t = static_cast<std::time_t>(std::strtoll(ts->c_str(), nullptr, 10));
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      date = buf;
    } else if (auto d = Attribute(tag, "date")) {
      date = *d;
    }
    if (!best_version || date > best_date) {
      best_version = *version;
      best_date = date;
    }
  }
  return best_version;
}

bool SameIdentifier(const std::string& component_id, const std::string& wanted) {
  auto strip = [](std::string s) {
    if (s.size() > 8 && s.compare(s.size() - 8, 8, ".desktop") == 0) s.resize(s.size() - 8);
    return s;
  };
  return component_id == wanted || strip(component_id) == strip(wanted);
}

}  // namespace

bool WorkspaceOpenURL(const std::string& url) {
  if (!HasScheme(url) || url.find('\0') != std::string::npos) return false;
  return RunOpener(url);
}

bool WorkspaceOpenFile(const std::string& path) {
  if (!FileExistsAtPath(path)) return false;
  // A relative path that starts with "-" must not read as an option of the opener.
  return RunOpener(path[0] == '-' ? "./" + path : path);
}

std::optional<ApplicationInfo> FindApplication(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos ||
      identifier.find('\0') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> dirs = DataDirectories();
  for (const auto& base : dirs) {
    for (const char* sub : {"/metainfo", "/appdata"}) {
      for (const auto& file : XmlFilesIn(base + sub)) {
        std::string xml;
        if (!ReadFile(file, &xml)) continue;
        auto id = ComponentId(xml);
        if (!id || !SameIdentifier(*id, identifier)) continue;
        return ApplicationInfo{file, NewestReleaseVersion(xml)};
      }
    }
  }
  for (const auto& base : dirs) {
    std::string entry = base + "/applications/" + identifier;
    if (entry.size() < 8 || entry.compare(entry.size() - 8, 8, ".desktop") != 0) entry += ".desktop";
    if (FileExistsAtPath(entry)) return ApplicationInfo{entry, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace lumen::mac
