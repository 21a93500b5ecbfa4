#pragma once
// A camera world for one test: its own HOME, XDG_CONFIG_HOME (registry store), current
// directory with an opted-in debug log, and a simulated camera in LUMEN_CAMERA_SIM. The camera's
// registry values start absent and are put back as they were afterwards, and on Windows, where
// the Desktop is the shell's, the Desktop's place in the registry names the world's own for the
// test's time (the programs of these tests hold the "windows-registry" lock).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <random>
#endif

#include "common/scsi/simulated_camera.h"
#include "tests/common/environment.h"
#include "tests/win/registry_value_guard.h"
#include "win/sys/debug_log.h"
#include "win/sys/known_folders.h"
#include "win/sys/registry_store.h"

namespace lumen::win::camera_testing {

namespace fs = std::filesystem;

class CameraWorld : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // No mkdtemp here: a random name, which create_directory refuses when it is taken.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("lumen-cam." + std::to_string(random() % 1000000000u));
      if (fs::create_directory(candidate)) root_ = candidate;
    }
    ASSERT_FALSE(root_.empty());
#else
    std::string tmpl = (fs::temp_directory_path() / "lumen-cam.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
#endif
    for (const char* sub : {"home/Desktop", "config", "cwd"}) fs::create_directories(root_ / sub);
    SetEnv("HOME", (root_ / "home").string());
    SetEnv("XDG_CONFIG_HOME", (root_ / "config").string());
    SetEnv("LUMEN_MACHINE_REGISTRY", (root_ / "config" / "lumen").string());
    SetEnv("LUMEN_CAMERA_SIM", SimFile());
    // After the store's own folders are set: on Linux the guards work in the test's store.
    for (const wchar_t* name : {L"FLDriveLetter", L"FLDeviceModel", L"FLSupportAutoRestart"}) {
      Guard(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", name);
    }
#ifdef _WIN32
    // The shell reads the Desktop's place from here on every lookup (and keeps a copy of what
    // it found in "Shell Folders", which goes back too).
    Guard(HKEY_CURRENT_USER, kShellFolders, L"Desktop");
    Guard(HKEY_CURRENT_USER, kUserShellFolders, L"Desktop");
    ASSERT_EQ(testing_support::SetRegistryText(HKEY_CURRENT_USER, kUserShellFolders, L"Desktop",
                                               Desktop().wstring(), REG_EXPAND_SZ),
              ERROR_SUCCESS);
    std::wstring desktop;
    ASSERT_EQ(GetShellFolderPath(CSIDL_DESKTOP, desktop), kFolderOk);
    ASSERT_EQ(fs::path(desktop), Desktop());
#endif
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    std::ofstream("debug_output.txt") << "old text\n";
    OpenDebugLog();
    ASSERT_TRUE(scsi::StoreSimCamera(SimFile(), scsi::SimCameraState{}).ok());
  }
  void TearDown() override {
    CloseDebugLog();
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    guards_.clear();  // while the registry is still the test's own, on Linux
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::lumen::testing_support::SetEnvironment(name, *value);
      else ::lumen::testing_support::UnsetEnvironment(name);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Guard(HKEY root, const wchar_t* subKey, const wchar_t* name) {
    guards_.push_back(std::make_unique<testing_support::RegistryValueGuard>(root, subKey, name));
  }

  void SetEnv(const std::string& name, const std::string& value) {
    if (!savedEnv_.count(name)) {
      const char* old = ::getenv(name.c_str());
      savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::lumen::testing_support::SetEnvironment(name, value);
  }

  std::string SimFile() const { return (root_ / "camera.json").string(); }
  fs::path Desktop() const { return root_ / "home" / "Desktop"; }

  scsi::SimCameraState Sim() {
    auto state = scsi::LoadSimCamera(SimFile());
    EXPECT_TRUE(state.ok()) << state.message();
    return state.ok() ? *state : scsi::SimCameraState{};
  }
  void EditSim(const std::string& key, const std::string& value) {
    ASSERT_TRUE(scsi::UpdateSimCamera(SimFile(), [&](scsi::SimCameraState& s) {
      return scsi::SetSimCameraField(s, key, value).ok();
    }).ok());
  }

  // Writes a value under HKEY_LOCAL_MACHINE\SOFTWARE\Zemba.
  void SetRegistryText(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void SetRegistryDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string Log() const {
    std::ifstream in(root_ / "cwd" / "debug_output.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

#ifdef _WIN32
  static constexpr const wchar_t* kShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  static constexpr const wchar_t* kUserShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
#endif

  fs::path root_;
  fs::path oldCwd_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
  std::vector<std::unique_ptr<testing_support::RegistryValueGuard>> guards_;
};

}  // namespace lumen::win::camera_testing
