#include "common/os/spawn.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/os/wait_pump.h"
#include "common/os/win32_files.h"
#include "common/text/utf.h"

namespace lumen::os {
namespace {

Failure StartFailure(const std::string& program, int error) {
  return Failure{error, "Could not start " + program + ": " + std::strerror(error)};
}

// The children started and not yet reaped, by process id, with the handle that keeps the id
// theirs.
std::mutex g_childrenMutex;
std::map<pid_t, HANDLE>& Children() {
  static auto* children = new std::map<pid_t, HANDLE>;
  return *children;
}

// The program name is read by other rules: everything up to the next quote when it starts with
// one, else up to the first blank, and no escapes; so it is quoted whole and may hold no quote.
bool CommandLine(const std::vector<std::string>& argv, std::wstring& line) {
  const std::wstring first = text::Utf8ToWide(argv.front());
  if (first.find(L'"') != std::wstring::npos) return false;
  line = L'"' + first + L'"';
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    win32::AppendQuotedArgument(line, text::Utf8ToWide(argv[i]));
  }
  return true;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A program name without a folder, in the PATH's folders: as given, then with ".exe".
std::wstring SearchPath(const std::wstring& name) {
  const DWORD needed = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"PATH", path.data(), needed);
  path.resize(got < needed ? got : 0);
  const bool hasExtension = name.find(L'.') != std::wstring::npos;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (IsFile(folder + name)) return folder + name;
    if (!hasExtension && IsFile(folder + name + L".exe")) return folder + name + L".exe";
  }
  return {};
}

// Our standard handles, duplicated as inheritable for the child (the originals may not be);
// closed with this object.
struct StandardHandles {
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> list;
  StandardHandles() {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE own = ::GetStdHandle(which[i]);
      HANDLE copy = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        handles[i] = copy;
        list.push_back(copy);
      }
    }
  }
  ~StandardHandles() {
    for (HANDLE h : handles)
      if (h != nullptr) ::CloseHandle(h);
  }
};

}  // namespace

Result<pid_t> SpawnProgram(const std::string& program, const std::vector<std::string>& argv,
                           bool searchPath) {
  auto failed = [&program](int error) { return StartFailure(program, error); };
  if (program.empty() || argv.empty() || program.find('\0') != std::string::npos)
    return failed(EINVAL);
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return failed(EINVAL);
  std::wstring line;
  if (!CommandLine(argv, line)) return failed(EINVAL);
  // The longest command line CreateProcessW takes, its terminator included.
  if (line.size() >= 32767) return failed(E2BIG);

  std::wstring file;
  if (searchPath && program.find_first_of("/\\:") == std::string::npos) {
    file = SearchPath(text::Utf8ToWide(program));
    if (file.empty()) return failed(ENOENT);
  } else {
    file = win32::WidePath(program);
  }

  // Only the handles in the list are inherited, whatever else of ours is inheritable.
  StandardHandles standard;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return failed(win32::ErrnoOf(::GetLastError()));
  struct Deleted {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleted() { ::DeleteProcThreadAttributeList(list); }
  } deleted{attributes};
  const bool inherit = !standard.list.empty();
  if (inherit && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              standard.list.data(),
                                              standard.list.size() * sizeof(HANDLE), nullptr,
                                              nullptr))
    return failed(win32::ErrnoOf(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.handles[0];
  startup.StartupInfo.hStdOutput = standard.handles[1];
  startup.StartupInfo.hStdError = standard.handles[2];
  if (inherit) startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // The default error mode rather than ours, as a child on POSIX starts with default signals.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE |
                      (inherit ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr,
                        nullptr, &startup.StartupInfo, &process))
    return failed(win32::ErrnoOf(::GetLastError()));
  ::CloseHandle(process.hThread);
  const auto id = static_cast<pid_t>(process.dwProcessId);
  std::lock_guard lock(g_childrenMutex);
  Children()[id] = process.hProcess;
  return id;
}

Result<unsigned long> WaitForProgram(pid_t child, std::chrono::milliseconds limit) {
  auto notOurs = [child] {
    return Failure{ECHILD, "process " + std::to_string(child) + " is not a child of ours"};
  };
  // Waited on through a copy of the handle, so that a second waiter that reaps the child first
  // cannot close the handle under this one.
  HANDLE process = nullptr;
  {
    std::lock_guard lock(g_childrenMutex);
    auto it = Children().find(child);
    if (it == Children().end()) return notOurs();
    if (!::DuplicateHandle(::GetCurrentProcess(), it->second, ::GetCurrentProcess(), &process,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
      const int error = win32::ErrnoOf(::GetLastError());
      return Failure{error, "could not wait for process " + std::to_string(child) + ": " +
                                std::strerror(error)};
    }
  }
  struct Closed {
    HANDLE handle;
    ~Closed() { ::CloseHandle(handle); }
  } closed{process};
  // Checked and then slept on in slices, so that a thread with a pump runs its jobs meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds step(1);
  for (;;) {
    const DWORD state = ::WaitForSingleObject(process, 0);
    if (state == WAIT_OBJECT_0) break;
    if (state == WAIT_FAILED) {
      const int error = win32::ErrnoOf(::GetLastError());
      return Failure{error, "could not wait for process " + std::to_string(child) + ": " +
                                std::strerror(error)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitSlice(std::min(step, left)))
      return Failure{ETIMEDOUT, "process " + std::to_string(child) + " still runs"};
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
  DWORD code = 0;
  const bool read = ::GetExitCodeProcess(process, &code);
  const int error = read ? 0 : win32::ErrnoOf(::GetLastError());
  {
    // Reaped once: whoever comes second finds it gone, as with waitpid.
    std::lock_guard lock(g_childrenMutex);
    auto it = Children().find(child);
    if (it == Children().end()) return notOurs();
    ::CloseHandle(it->second);
    Children().erase(it);
  }
  if (!read) {
    return Failure{error, "could not read how process " + std::to_string(child) + " ended: " +
                              std::strerror(error)};
  }
  return static_cast<unsigned long>(code);
}

}  // namespace lumen::os
