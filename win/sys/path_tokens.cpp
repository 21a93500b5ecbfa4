#include "win/sys/path_tokens.h"

#include <iterator>

#include "win/sys/known_folders.h"

namespace lumen::win {

namespace {

constexpr int kTempFolder = -1;

struct Token {
  const wchar_t* text;
  int csidl;
};

// Longer tokens come before the tokens they begin with ("FOLDERID_ProgramFilesCommon" before
// "FOLDERID_ProgramFiles"), so each expands to its own folder.
constexpr Token kTokens[] = {
    {L"FOLDERID_ProgramFilesCommon", CSIDL_PROGRAM_FILES_COMMON},
    {L"FOLDERID_ProgramFiles", CSIDL_PROGRAM_FILES},
    {L"FOLDERID_InternetCache", CSIDL_INTERNET_CACHE},
    {L"FOLDERID_Startup", CSIDL_ALTSTARTUP},
    {L"FOLDERID_StartMenu", CSIDL_STARTMENU},
    {L"FOLDERID_System", CSIDL_SYSTEM},
    {L"FOLDERID_RoamingAppData", CSIDL_APPDATA},
    {L"FOLDERID_Desktop", CSIDL_DESKTOP},
    {L"FOLDERID_ProgramData", CSIDL_COMMON_APPDATA},
    {L"FOLDERID_CommonPrograms", CSIDL_COMMON_PROGRAMS},
    {L"FOLDERID_CommonStartup", CSIDL_COMMON_STARTUP},
    {L"FOLDERID_Temp", kTempFolder},
};

std::wstring FolderOf(int csidl) {
  std::wstring folder;
  if (csidl == kTempFolder) {
    GetTempFolderPath(folder);
    if (folder.size() > 1) folder.pop_back();  // the trailing separator
  } else {
    GetShellFolderPath(csidl, folder);  // on failure the folder is empty and the token vanishes
  }
  return folder;
}

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void ExpandPathTokens(std::wstring& path, bool forwardSlashes) {
  for (const Token& token : kTokens) {
    const std::wstring text = token.text;
    if (path.find(text) == std::wstring::npos) continue;
    ReplaceAll(path, text, FolderOf(token.csidl));
  }

#ifdef _WIN32
  const wchar_t separator = forwardSlashes ? L'/' : L'\\';
#else
  (void)forwardSlashes;  // both file system paths and file URLs use "/" here
  const wchar_t separator = L'/';
#endif
  for (wchar_t& c : path) {
    if (c == L'\\' || c == L'/') c = separator;
  }

  std::wstring decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, L"%20") == 0 && (i == 0 || path[i - 1] != L'%')) {
      decoded += L' ';
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  path = std::move(decoded);
}

}  // namespace lumen::win
