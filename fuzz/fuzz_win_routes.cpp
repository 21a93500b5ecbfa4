// The Windows bridge on arbitrary URLs: the real route table and every real handler, in a
// temporary home (registry store, desktop, temporary folder and simulated camera all inside it).
// Two calls are replaced so that nothing leaves that home: the desktop's opener (the launch and
// browse routes) answers "not found" without starting a program, and the download's worker
// thread cannot be started, so the download route answers its own error and nothing is fetched.
// Every answer must be framed as the transport expects, and whatever a handler writes must land
// inside the home.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/scsi/simulated_camera.h"
#include "common/text/utf.h"
#include "win/bridge/ctest_app.h"
#include "win/bridge/route_table.h"
#include "win/handlers/download_state.h"
#include "win/host/bridge_routes.h"
#include "win/sys/shell_execute.h"
#include "win/sys/win_thread.h"
#include "fuzz/scratch_root.h"

namespace fs = std::filesystem;
namespace win = lumen::win;

extern "C" std::uint32_t
__wrap__ZN5lumen3win16ShellExecuteOpenERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE(
    const std::wstring&) {
  return win::kErrorFileNotFound;
}

extern "C" win::HANDLE __wrap__ZN5lumen3win13BeginThreadExEPFjPvES1_Pj(unsigned (*)(void*), void*,
                                                                      std::uint32_t*) {
  return nullptr;
}

namespace {

fs::path g_root;
std::string g_camera;

// Each input starts from the same home: an empty store and desktop, a fresh camera.
void ResetHome() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(g_root, ignored)) fs::remove_all(entry.path(), ignored);
  for (const char* sub : {"home/Desktop", "config", "machine", "tmp", "run"})
    fs::create_directories(g_root / sub);
  fs::permissions(g_root / "run", fs::perms::owner_all);
  if (!lumen::scsi::StoreSimCamera(g_camera, lumen::scsi::SimCameraState{}).ok()) std::abort();
}

// Nothing a handler created may lie outside the home.
bool Inside(const std::string& path) {
  const fs::path normal = fs::path(path).lexically_normal();
  const std::string root = g_root.string() + "/";
  return normal.string().compare(0, root.size(), root) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = lumen::fuzz::MakeScratchRoot("win-routes");
  g_camera = (g_root / "camera.json").string();
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (g_root / "home/Desktop").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_root / "run").c_str(), 1);
  setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
  setenv("LUMEN_MACHINE_REGISTRY", (g_root / "machine").c_str(), 1);
  setenv("LUMEN_CAMERA_SIM", g_camera.c_str(), 1);
  setenv("LUMEN_OPENER", "/nonexistent/opener", 1);  // a second guard: the opener is replaced
  unsetenv("LUMEN_DEBUG_OUTPUT");
  ResetHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  win::DownloadState::Instance().Reset();
  static const win::RouteTable routes(win::BridgeRoutes());
  win::CTestAPP app(routes);
  const lumen::net::Outcome outcome = app.Intercept(url);
  const win::RequestResponse& response = app.CurrentResponse();

  // A URL no route claims is never answered.
  const bool claimed = routes.Matches(lumen::text::Utf8ToWide(url));
  if (!claimed && !std::holds_alternative<lumen::net::Declined>(outcome)) std::abort();

  if (const auto* answer = std::get_if<lumen::net::BridgeAnswer>(&outcome)) {
    if (answer->status != response.status) std::abort();
    const bool redirect = answer->status >= 300 && answer->status <= 399;
    if (redirect && !answer->body.empty()) std::abort();
    // A JSON answer is a JSON document, and a shortcut it reports lies on the desktop.
    if (response.contentType.find(L"json") != std::wstring::npos) {
      const auto doc = nlohmann::json::parse(answer->body, nullptr, false);
      if (doc.is_discarded()) std::abort();
      if (doc.is_object() && doc.contains("shortcut_path") &&
          !Inside(doc["shortcut_path"].get<std::string>()))
        std::abort();
    }
  }

  // Only a handler writes anything; a URL no route takes leaves the home as it was.
  if (claimed) ResetHome();
  return 0;
}
