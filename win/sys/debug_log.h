#pragma once
// The opt-in debug log: "debug_output.txt" in the current directory, written only when that
// file already exists at start-up. The program never creates it.

namespace lumen::win {

// Turns logging on when "debug_output.txt" can be opened for reading; the file is then emptied
// and kept open. Otherwise logging stays off for the rest of the run.
void OpenDebugLog();

// printf-style; formats into 1024 bytes (longer messages are cut), writes it and a line feed and
// flushes, so every line is on disk when the call returns. Does nothing while logging is off.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "Closing log file" and closes the log; logging is off afterwards.
void CloseDebugLog();

}  // namespace lumen::win
