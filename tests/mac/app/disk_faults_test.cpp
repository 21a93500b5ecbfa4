// The parameter file on a full disk and on a read-only one: the new request is not written, the
// program says so, and the file from the earlier request stays as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mac/app/device_handlers.h"
#include "mac/app/voldrop_hand_off.h"
#include "tests/common/scratch_mount.h"

namespace lumen::mac {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Notification ModeRequest(bool memory) {
  return {DeviceUSBModeHandlerModeChangeNotification, nullptr,
          Dictionary{{"cameraMode", !memory}, {"memoryMode", memory}, {"autowakeDelay", 600}}};
}

TEST(ParameterFileDiskFaults, AFullOrReadOnlyDiskKeepsTheEarlierFile) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "read-only disk");
    ::unsetenv("TMPDIR");  // the scratch disk itself goes in the usual place
    testing_support::ScratchMount disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ASSERT_EQ(setenv("TMPDIR", disk.path().c_str(), 1), 0);

    VoldropHandOff handOff;
    handOff.usbModeShouldChange(ModeRequest(false));
    const auto file = handOff.usbModeParametersFile();
    ASSERT_TRUE(file.has_value());
    const std::string earlier = Slurp(*file);
    ASSERT_NE(earlier.find("<key>cameraMode</key>"), std::string::npos);

    if (full) disk.Fill();
    else ASSERT_TRUE(disk.MakeReadOnly());
    handOff.usbModeShouldChange(ModeRequest(true));
    // voldrop is not handed a file that does not hold the last request.
    EXPECT_EQ(handOff.usbModeParametersFile(), std::nullopt);
    EXPECT_EQ(Slurp(*file), earlier);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(*file).parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{kVoldropParamsFileName});  // no half-written file
  }
}

}  // namespace
}  // namespace lumen::mac
