#include "win/sys/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>


namespace lumen::win {

namespace {

// The known folder each CSIDL names, as the shell maps its old numbers to them.
const KNOWNFOLDERID* FolderIdFor(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return &FOLDERID_Desktop;
    case CSIDL_PROGRAMS: return &FOLDERID_Programs;
    case CSIDL_PERSONAL: return &FOLDERID_Documents;
    case CSIDL_STARTUP:
    case CSIDL_ALTSTARTUP: return &FOLDERID_Startup;
    case CSIDL_STARTMENU: return &FOLDERID_StartMenu;
    case CSIDL_MYMUSIC: return &FOLDERID_Music;
    case CSIDL_MYVIDEO: return &FOLDERID_Videos;
    case CSIDL_MYPICTURES: return &FOLDERID_Pictures;
    case CSIDL_COMMON_PROGRAMS: return &FOLDERID_CommonPrograms;
    case CSIDL_COMMON_STARTUP: return &FOLDERID_CommonStartup;
    case CSIDL_APPDATA: return &FOLDERID_RoamingAppData;
    case CSIDL_LOCAL_APPDATA: return &FOLDERID_LocalAppData;
    case CSIDL_INTERNET_CACHE: return &FOLDERID_InternetCache;
    case CSIDL_COMMON_APPDATA: return &FOLDERID_ProgramData;
    case CSIDL_SYSTEM: return &FOLDERID_System;
    case CSIDL_PROGRAM_FILES: return &FOLDERID_ProgramFiles;
    case CSIDL_PROFILE: return &FOLDERID_Profile;
    case CSIDL_PROGRAM_FILES_COMMON: return &FOLDERID_ProgramFilesCommon;
    default: return nullptr;
  }
}

}  // namespace

int32_t GetShellFolderPath(int csidl, std::wstring& path) {
  path.clear();
  const KNOWNFOLDERID* id = FolderIdFor(csidl);
  if (id == nullptr) return kFolderUnknown;
  // As the other platform's lookup: the folder's path whether or not it exists yet, and
  // nothing created.
  PWSTR found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &found);
  if (SUCCEEDED(hr) && found != nullptr) {
    path = found;
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  }
  ::CoTaskMemFree(found);
  if (FAILED(hr)) return static_cast<int32_t>(hr);
  return path.empty() ? kFolderNoHome : kFolderOk;
}

}  // namespace lumen::win
