// Every writer on a full disk and on a read-only one: the new content is not written, the
// program says so, and the file from the earlier write stays as it was, with nothing half-written
// beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/net/bridge.h"
#include "mac/app/device_handlers.h"
#include "mac/app/startup_handlers.h"
#include "mac/app/voldrop_hand_off.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/sys/user_defaults.h"
#include "tests/common/scratch_mount.h"

namespace lumen::mac {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so the before-and-after comparison sees every byte. A file
// that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the folder's entry names sorted, so two listings compare equal whatever order the
// directory yields them in. Any temporary or half-written file left beside the target shows up as
// an extra name.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The disk runs out of room, or turns read-only, between the first write and the second.
void Fault(testing_support::ScratchMount& disk, bool full) {
  // When MakeReadOnly fails, the ASSERT returns only from this helper, not from the calling test.
  // The test then goes on and reports its own expectations.
  if (full) disk.Fill();
  else ASSERT_TRUE(disk.MakeReadOnly());
}

// cameraMode is always the opposite of memoryMode. ModeRequest(false) asks for camera mode, and
// its written file holds the cameraMode key checked below.
Notification ModeRequest(bool memory) {
  return {DeviceUSBModeHandlerModeChangeNotification, nullptr,
          Dictionary{{"cameraMode", !memory}, {"memoryMode", memory}, {"autowakeDelay", 600}}};
}

TEST(ParameterFileDiskFaults, AFullOrReadOnlyDiskKeepsTheEarlierFile) {
  // Each case runs on a fresh 256 KiB scratch mount, first with a full disk and then with a
  // read-only one.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "read-only disk");
    ::unsetenv("TMPDIR");  // the scratch disk itself goes in the usual place
    testing_support::ScratchMount disk(256 * 1024);
    // GTEST_SKIP ends the whole test, so when the disk cannot be mounted neither case runs, and
    // the mount's reason is reported.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // The parameter file goes under TMPDIR, so this puts it on the scratch disk that is made to
    // fail later.
    ASSERT_EQ(setenv("TMPDIR", disk.path().c_str(), 1), 0);

    VoldropHandOff handOff;
    // The first request is written while the disk still has room; its file is the baseline every
    // later check compares against.
    handOff.usbModeShouldChange(ModeRequest(false));
    const auto file = handOff.usbModeParametersFile();
    ASSERT_TRUE(file.has_value());
    const std::string earlier = Slurp(*file);
    ASSERT_NE(earlier.find("<key>cameraMode</key>"), std::string::npos);

    if (full) disk.Fill();
    else ASSERT_TRUE(disk.MakeReadOnly());
    // This second request asks for memory mode, so a successful write would have changed the
    // file's content.
    handOff.usbModeShouldChange(ModeRequest(true));
    // voldrop is not handed a file that does not hold the last request.
    EXPECT_EQ(handOff.usbModeParametersFile(), std::nullopt);
    EXPECT_EQ(Slurp(*file), earlier);
    std::vector<std::string> names;
    // The folder holding the parameter file must contain that file alone.
    for (const auto& e : fs::directory_iterator(fs::path(*file).parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{kVoldropParamsFileName});  // no half-written file
  }
}

TEST(UserDefaultsDiskFaults, AFullOrReadOnlyDiskKeepsTheEarlierFile) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "read-only disk");
    ::unsetenv("TMPDIR");
    testing_support::ScratchMount disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // The defaults file is placed under XDG_CONFIG_HOME, which here is a folder on the scratch
    // disk.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (disk.path() / "config").c_str(), 1), 0);

    UserDefaults defaults(kApplicationDomain);
    std::string error;
    ASSERT_TRUE(defaults.SetObject("FLStartPage", Value("http://127.0.0.1/one"), &error)) << error;
    const fs::path file = defaults.Path();
    const std::string earlier = Slurp(file);
    // The names are taken after the first write, so the later listing must match it exactly,
    // including any files that first write left.
    const auto names = Names(file.parent_path());

    Fault(disk, full);
    error.clear();
    // A failed write must show both in the return value and in a non-empty error text.
    EXPECT_FALSE(defaults.SetObject("FLStartPage", Value("http://127.0.0.1/two"), &error));
    EXPECT_FALSE(error.empty());
    bool removed = true;
    // Removing the key also changes the stored file, so it must fail on the faulted disk as well.
    EXPECT_FALSE(defaults.RemoveObject("FLStartPage", &removed, &error));
    EXPECT_EQ(Slurp(file), earlier);
    // The value read back is still the earlier one, so a failed write leaves no in-memory value
    // that differs from the file.
    EXPECT_EQ(defaults.StringForKey("FLStartPage"), "http://127.0.0.1/one");
    EXPECT_EQ(Names(file.parent_path()), names);
  }
}

TEST(ShortcutDiskFaults, AFullOrReadOnlyDiskKeepsTheEarlierShortcut) {
  // The handlers are registered once, before the loop; both disk cases use them.
  CameraURLProtocol::registerProtocol();
  RegisterStartupHandlers();
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "read-only disk");
    ::unsetenv("TMPDIR");
    testing_support::ScratchMount disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // Shortcuts land on the Desktop under HOME, so HOME points into the scratch disk and the
    // Desktop folder is created beforehand.
    const fs::path desktop = disk.path() / "home" / "Desktop";
    fs::create_directories(desktop);
    ASSERT_EQ(setenv("HOME", (disk.path() / "home").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (disk.path() / "config").c_str(), 1), 0);

    MacInterceptor core;
    // Sends a shortcut request through the interceptor and waits for it. It returns the answer
    // body, or "declined" when the interceptor does not answer the request itself.
    auto call = [&core](const std::string& tail) {
      lumen::net::BridgeRequest request;
      request.method = "GET";
      request.url = "http://localhost/ferrolinksvc/shortcut?" + tail;
      auto outcome = lumen::net::InterceptAndWait(core, request);
      auto* answer = std::get_if<lumen::net::BridgeAnswer>(&outcome);
      return answer ? answer->body : std::string("declined");
    };
    ASSERT_EQ(call("url=http://127.0.0.1/one&title=Camera"), "{\n \"status\" : 0}");
    const std::string earlier = Slurp(desktop / "Camera.url");

    Fault(disk, full);
    // Rewriting the same title fails with 500. So does a new title, which would have made a second
    // file.
    EXPECT_EQ(call("url=http://127.0.0.1/two&title=Camera"), "{ 'error_response' : 500 }");
    EXPECT_EQ(call("url=http://127.0.0.1/two&title=Other"), "{ 'error_response' : 500 }");
    EXPECT_EQ(Slurp(desktop / "Camera.url"), earlier);
    // Only the first shortcut is there: no file for "Other" and no leftover temporary.
    EXPECT_EQ(Names(desktop), std::vector<std::string>{"Camera.url"});
  }
}

}  // namespace
}  // namespace lumen::mac
