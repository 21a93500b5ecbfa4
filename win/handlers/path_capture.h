#pragma once
// The path that the file routes take from the URL, escapes and all.
#include <string>

#include "win/bridge/request_response.h"

namespace lumen::win {

// Unescapes the "Path" capture into `path`. Null when that worked, else why not: `missing` when
// the URL carries no path, "bad path" when it does not unescape.
const wchar_t* UnescapePathCapture(const MatchResults& what, const wchar_t* missing,
                                   std::wstring& path);

}  // namespace lumen::win
