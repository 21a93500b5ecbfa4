#pragma once
// The debugger output channel. With nothing listening it is silent, as on the platform; setting
// LUMEN_DEBUG_OUTPUT to a non-empty value other than "0" sends it to standard error.

namespace lumen::win {

// Writes `text` unchanged (no line feed added; writers put their own "\n" or "\r").
void OutputDebugStringW(const wchar_t* text);

}  // namespace lumen::win
