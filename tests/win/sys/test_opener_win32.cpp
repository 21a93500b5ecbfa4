/*
 * When the test program starts with OPENER_RECORD set, a static initializer turns it into the
 * opener: it writes its process id and then its arguments beside that path, waits for the
 * OPENER_HOLD file, and exits with OPENER_EXIT's code before any test runs. The test side names
 * this same program as the opener, lists its running children and releases a waiting opener.
 * ReleaseOpener creates the release file and then waits on the id the opener recorded.
 */
#include "tests/win/sys/test_opener.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <string>

#include "common/text/utf.h"

namespace lumen::win::testing_support {
namespace {

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(text::Utf8ToWide(utf8)); }

std::string EnvText(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value ? text::WideToUtf8(value) : std::string();
}

// Written aside and moved into place, so that a reader never sees half of it.
void WriteReplacing(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  std::ofstream(PathOf(temporary), std::ios::binary) << bytes;
  ::MoveFileExW(text::Utf8ToWide(temporary).c_str(), text::Utf8ToWide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Runs before any test: the program started as an opener records, waits (at most a minute) and
// ends without running a test.
const bool kActsAsOpener = [] {
  const std::string record = EnvText(L"OPENER_RECORD");
  if (record.empty()) return false;
  // The id goes down before the record, so a test that has read the record already finds the
  // ".pid" file that ReleaseOpener needs.
  WriteReplacing(record + ".pid", std::to_string(::GetCurrentProcessId()));
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // args[0] is the program itself, so two arguments "a" and "b" give count 3 and the record
  // "2\na\nb\n".
  std::string lines = std::to_string(count - 1) + "\n";
  for (int i = 1; i < count; ++i) lines += text::WideToUtf8(args[i]) + "\n";
  ::LocalFree(args);
  WriteReplacing(record, lines);
  const std::string hold = EnvText(L"OPENER_HOLD");
  // 3000 waits of 20 ms make the minute; an empty OPENER_HOLD skips the wait.
  for (int i = 0; !hold.empty() && i < 3000 && !std::filesystem::exists(PathOf(hold)); ++i) ::Sleep(20);
  const std::string code = EnvText(L"OPENER_EXIT");
  ::ExitProcess(code.empty() ? 0u : static_cast<UINT>(std::stoul(code)));
  return true;
}();

}  // namespace

std::string OpenerProgram(const std::filesystem::path&) {
  (void)kActsAsOpener;
  // 32768 characters is the longest extended path; the string is then cut to the length the call
  // reports.
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return text::WideToUtf8(path);
}

std::vector<unsigned long> ChildProcesses() {
  std::vector<unsigned long> children;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != ::GetCurrentProcessId()) continue;
    // An entry outlives its process while a handle is held; only a running child counts.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) children.push_back(entry.th32ProcessID);
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return children;
}

void ReleaseOpener(const std::string& release, const std::string& record) {
  std::ofstream(PathOf(release)).flush();
  DWORD pid = 0;
  // A missing or unreadable ".pid" file leaves pid at 0, and then nothing is waited on.
  std::ifstream(PathOf(record + ".pid")) >> pid;
  if (pid == 0) return;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
}

}  // namespace lumen::win::testing_support
