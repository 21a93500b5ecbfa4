#pragma once
// Replacing a file's whole content so that a reader, a crash or a full disk never leaves a
// half-written file behind: the new content goes to a temporary file beside the target, is
// flushed to disk and then renamed over the target.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace lumen::os {

// The step that failed, so callers can word their message.
enum class ReplaceStep {
  kNone,        // nothing failed
  kCreateTemp,  // the temporary file could not be created (folder missing, no right, ...)
  kWrite,       // writing or flushing the new content failed
  kRename,      // the temporary file could not take the target's place
};

struct ReplaceResult {
  int error = 0;  // an errno value; 0 on success
  ReplaceStep step = ReplaceStep::kNone;
  bool ok() const { return error == 0; }
};

// `mode` applies to a file that does not exist yet (less the process umask); an existing target
// keeps its permission bits, so a file its owner has made private stays private.
// On failure the target is untouched and no temporary file remains.
ReplaceResult ReplaceFileContent(const std::string& path, std::string_view bytes,
                                 mode_t mode = 0644);

// Removes the temporaries that replacements of `path` left behind when their process died
// mid-write. Only for a caller that holds the lock every writer of `path` takes, so that no live
// writer's temporary is among them. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace lumen::os
