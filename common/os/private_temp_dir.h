#pragma once
// The user's own temporary folder. The system-wide one (/tmp) is shared by every user, so files
// that we later read back, launch or hand to another program (downloads, the parameter file, the
// copy of voldrop) live in a folder below it that only this user can reach:
// $TMPDIR (else /tmp) + "/lumen-<uid>", created with mode 0700. An existing folder is used only
// when it is a real folder (never a symbolic link), owned by this user and closed to group and
// others; anything else is refused, never repaired or followed.
#include <string>

#include "common/result.h"

namespace lumen::os {

// Where the folder is for this user and environment, checked or not.
std::string PrivateTempDirPath();

// Creates the folder when missing and checks it. Cheap enough to call before every use, which
// is how callers should use it: the check is what keeps a planted link or folder out.
// The path has no trailing "/"; a refusal's message says why, for the caller's log.
Result<std::string> EnsurePrivateTempDir();

}  // namespace lumen::os
