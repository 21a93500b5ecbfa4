// `reg import` on arbitrary bytes: the export-format parser, then the import into a registry
// store in a temporary root that already holds a few keys. A rejected import changes no store
// file; an accepted one leaves files that parse, holds the last key's values as the file gave
// them, and a second import of the same file changes nothing more (but the order: a value the
// file removes and sets again moves to the end of its key, as it would on Windows).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/sys/reg_file.h"
#include "win/sys/registry_store.h"
#include "fuzz/scratch_root.h"

namespace fs = std::filesystem;
namespace win = lumen::win;

namespace {

fs::path g_root;

// What the store holds before each input: one key under the user's root and one machine-wide.
constexpr std::string_view kUserSeed =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Zemba]\r\n"
    "\"Count\"=dword:0000002a\r\n\"Name\"=\"camera\"\r\n\r\n";
constexpr std::string_view kMachineSeed =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\r\n"
    "\"FLStartPage\"=\"http://127.0.0.1/StartPage.html\"\r\n\r\n";

void Write(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every store file by name, with its bytes.
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const char* folder : {"config/lumen", "machine"})
    for (const auto& entry : fs::directory_iterator(g_root / folder, ignored))
      if (entry.path().extension() == ".reg")
        files[std::string(folder) + "/" + entry.path().filename().string()] = Read(entry.path());
  return files;
}

void ResetStore() {
  std::error_code ignored;
  fs::remove_all(g_root / "config", ignored);
  fs::remove_all(g_root / "machine", ignored);
  fs::create_directories(g_root / "config/lumen");
  fs::create_directories(g_root / "machine");
  Write(g_root / "config/lumen/HKEY_CURRENT_USER.reg", kUserSeed);
  Write(g_root / "machine/HKEY_LOCAL_MACHINE.reg", kMachineSeed);
}

// Each name is folded to one case once: sorting with the case-blind compare folds both names
// again at every comparison, and a deep tree's paths run to thousands of characters.
template <typename T, typename NameOf>
void SortByName(std::vector<T>& items, NameOf nameOf) {
  std::vector<std::pair<std::wstring, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    std::wstring folded(nameOf(item));
    for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    keyed.emplace_back(std::move(folded), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& entry : keyed) items.push_back(std::move(entry.second));
}

// A store file as the registry wrote it; one that does not parse is a fault.
win::RegFileDocument StoredFile(const std::string& name, const std::string& text) {
  win::RegFileDocument document;
  std::string error;
  if (!win::ParseRegFile(text, name, document, error)) std::abort();
  return document;
}

// The store's files with keys and values in name order, which the registry does not keep.
std::map<std::string, std::string> Unordered(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : files) {
    win::RegFileDocument document = StoredFile(name, text);
    for (auto& key : document.keys) SortByName(key.values, [](const auto& value) { return value.name; });
    SortByName(document.keys, [](const auto& key) { return key.path; });
    out[name] = win::WriteRegFile(document);
  }
  return out;
}

std::optional<win::HKEY> RootNamed(std::wstring_view name) {
  if (name == L"HKEY_CURRENT_USER") return win::HKEY_CURRENT_USER;
  if (name == L"HKEY_LOCAL_MACHINE") return win::HKEY_LOCAL_MACHINE;
  if (name == L"HKEY_CLASSES_ROOT") return win::HKEY_CLASSES_ROOT;
  if (name == L"HKEY_USERS") return win::HKEY_USERS;
  return std::nullopt;
}

// The last key of an accepted import, read back: each of its values that no later line of that
// key replaces or removes is in the store with the file's type and bytes.
void LastKeyReadsBack(const win::RegFileDocument& document) {
  if (document.keys.empty()) return;
  const win::RegFileKey& last = document.keys.back();
  if (last.remove) return;
  const std::size_t slash = last.path.find(L'\\');
  const auto root = RootNamed(std::wstring_view(last.path).substr(0, slash));
  if (!root) return;  // another spelling of a root; the import's own checks cover it
  const std::wstring sub = slash == std::wstring::npos ? L"" : last.path.substr(slash + 1);
  win::RegFileDocument stored;
  if (win::RegExportTree(*root, sub.c_str(), stored) != win::ERROR_SUCCESS || stored.keys.empty())
    std::abort();
  const win::RegFileKey& key = stored.keys.front();
  for (std::size_t i = 0; i < last.values.size(); ++i) {
    const win::RegFileValue& want = last.values[i];
    bool later = false;
    for (std::size_t j = i + 1; j < last.values.size(); ++j)
      later = later || win::RegNamesEqual(last.values[j].name, want.name);
    if (later) continue;
    const win::RegFileValue* found = nullptr;
    for (const auto& value : key.values)
      if (win::RegNamesEqual(value.name, want.name)) found = &value;
    if (want.remove ? found != nullptr
                    : (found == nullptr || found->type != want.type || found->data != want.data))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = lumen::fuzz::MakeScratchRoot("reg-import");
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("LUMEN_MACHINE_REGISTRY", (g_root / "machine").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  win::RegFileDocument document;
  std::string error;
  if (!win::ParseRegFile(bytes, "fuzz.reg", document, error)) return 0;

  ResetStore();
  const auto before = Snapshot();
  if (win::RegImportDocument(document, "fuzz.reg") != win::ERROR_SUCCESS) {
    if (Snapshot() != before) std::abort();  // a rejected file changes nothing
    return 0;
  }
  const auto after = Snapshot();
  for (const auto& [name, text] : after) StoredFile(name, text);
  LastKeyReadsBack(document);
  if (win::RegImportDocument(document, "fuzz.reg") != win::ERROR_SUCCESS) std::abort();
  // Equal bytes hold equal trees, so only files whose bytes changed are put in name order, to
  // tell a value that moved from one that changed.
  const auto again = Snapshot();
  if (again != after && Unordered(again) != Unordered(after)) std::abort();
  return 0;
}
