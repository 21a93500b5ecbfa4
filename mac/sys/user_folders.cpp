#include "mac/sys/user_folders.h"

#include <glib.h>
#include <sys/stat.h>

namespace lumen::mac {

std::string UserDownloadsFolder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  struct stat st {};
  if (downloads && ::stat(downloads, &st) == 0 && S_ISDIR(st.st_mode)) return downloads;
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  return desktop ? desktop : std::string(g_get_home_dir()) + "/Desktop";
}

}  // namespace lumen::mac
