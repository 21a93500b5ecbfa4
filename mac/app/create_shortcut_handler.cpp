#include "mac/app/request_handlers.h"
#include "mac/bridge/debug_logging.h"
#include "mac/bridge/internal_failure.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/file_manager.h"

namespace lumen::mac {
namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::string lower = a;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == b;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

QSBResponsePtr CreateShortcutHandler::processRequest(const URLRequest& request) {
  const bool debug = IsMLogEnabled();
  auto raw = ParseURL(request.url).query;
  std::optional<std::string> query = raw ? ReplacingPercentEscapes(*raw) : std::nullopt;
  if (debug) MLog("CreateShortcutHandler query: " + (query ? *query : std::string("(null)")));
  if (!query) {
    if (debug) MLog("CreateShortcutHandler missing queryString");
    return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing queryString");
  }
  std::vector<std::string> terms = ComponentsSeparatedBy(*query, '&');
  if (terms.size() != 2) {
    if (debug) MLog("CreateShortcutHandler bad or missing query term");
    return QSBRequestResponse::initWithErrorCodeMessageString(400, "bad or missing query term");
  }
  std::vector<std::string> url_term = ComponentsSeparatedBy(terms[0], '=');
  std::vector<std::string> title_term = ComponentsSeparatedBy(terms[1], '=');
  if (debug) MLog("CreateShortcutHandler file name: " + title_term[0]);
  if (!EqualsIgnoringCase(title_term[0], "title") || !EqualsIgnoringCase(url_term[0], "url")) {
    if (debug) MLog("CreateShortcutHandler missing query term");
    return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing query term");
  }
  // A term without "=" has no value to take.
  Require(url_term.size() >= 2 && title_term.size() >= 2, "query term without a value");
  const std::string& title = title_term[1];
  const std::string& url = url_term[1];  // text after a further "=" is dropped

  // The shortcut always lands on the desktop itself: a title that names another folder is
  // refused rather than followed.
  if (title.find('/') != std::string::npos || title.find('\0') != std::string::npos) {
    if (debug) MLog("CreateShortcutHandler title names another folder: " + title);
    return QSBRequestResponse::initWithErrorCodeMessageString(400, "bad title");
  }

  // A line break in the address would add lines of its own to the shortcut file.
  if (url.find_first_of("\r\n") != std::string::npos) {
    if (debug) MLog("CreateShortcutHandler url holds a line break");
    return QSBRequestResponse::initWithErrorCodeMessageString(400, "bad url");
  }

  std::string file = HomeDirectory() + "/Desktop/" + title + ".url";
  if (debug) MLog("CreateShortcutHandler file name: " + file);
  std::string content = "[InternetShortcut]\rURL=" + url + "\r";
  std::string error;
  if (!IsAscii(content) || !IsAscii(title)) {
    error = "The file \"" + title + ".url\" couldn't be saved using text encoding ASCII.";
  } else if (WriteFileAtomically(file, content, &error)) {
    return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", 0}});
  }
  if (debug) MLog("CreateShortcutHandler error " + error);
  return QSBRequestResponse::initWithErrorCodeMessageString(500, error);
}

}  // namespace lumen::mac
