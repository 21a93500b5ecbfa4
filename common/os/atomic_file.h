#pragma once
// Replacing a file's whole content so that a reader, a crash or a full disk never leaves a
// half-written file behind: the new content goes to a temporary file beside the target, is
// flushed to disk and then renamed over the target.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumen::os {

// `mode` applies to a file that does not exist yet (less the process umask); an existing target
// keeps its permission bits, so a file its owner has made private stays private. On Windows a
// new file takes its folder's access list (`mode` has no counterpart there), and a target with
// an access list of its own (one cut loose from its folder's) hands it on to its replacement.
// On failure the target is untouched and no temporary file remains.
// The message names the step that failed ("Could not create a temporary file for", "Could not
// write", "Could not replace"), the path and the reason; the code is the errno value.
Result<> ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// For tests of the durability order: while set, the calling thread's replacements report each
// step ("write", "fsync", "rename", "fsync folder") as they finish it. nullptr clears it. On
// Windows the move is written through before it returns, and there is no folder to flush.
using ReplaceTrace = std::function<void(std::string_view step)>;
void SetReplaceTraceForTesting(ReplaceTrace* trace);

// Removes the temporaries that replacements of `path` left behind when their process died
// mid-write. Only for a caller that holds the lock every writer of `path` takes, so that no live
// writer's temporary is among them. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace lumen::os
