// The temporary folder of both platforms: common/os's private folder, which makes the platform
// calls, with the platform's separator after it.
#include <string>

#include "common/os/private_temp_dir.h"
#include "common/text/utf.h"
#include "win/sys/debug_output.h"
#include "win/sys/known_folders.h"

namespace lumen::win {

uint32_t GetTempFolderPath(std::wstring& path) {
  path.clear();
  // Not the system's temporary folder itself but the user's private one inside it: the page
  // downloads and launches files here, and a folder someone else could plant or change is no
  // temporary folder at all.
  Result<std::string> folder = os::EnsurePrivateTempDir();
  if (!folder.ok()) {
    OutputDebugStringW(text::Utf8ToWide("GetTempPath: " + folder.message() + "\n").c_str());
    return 0;
  }
#ifdef _WIN32
  path = text::Utf8ToWide(*folder + "\\");
#else
  path = text::Utf8ToWide(*folder + "/");
#endif
  return static_cast<uint32_t>(path.size());
}

}  // namespace lumen::win
