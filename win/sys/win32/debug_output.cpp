#include "win/sys/debug_output.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text/utf.h"

namespace lumen::win {

namespace {

bool MirroredToStandardError() {
  const char* value = std::getenv("LUMEN_DEBUG_OUTPUT");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void OutputDebugStringW(const wchar_t* text) {
  if (text == nullptr) return;
  // The platform's channel, which a debugger (or a debug-output viewer) reads.
  ::OutputDebugStringW(text);
  if (!MirroredToStandardError()) return;
  const std::string narrow = text::WideToUtf8(text);
  // One write per call, so lines of different threads do not interleave within a call.
  std::fwrite(narrow.data(), 1, narrow.size(), stderr);
  std::fflush(stderr);
}

}  // namespace lumen::win
