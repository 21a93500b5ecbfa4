/*
 * Tests the simulated camera, a ScsiTransport whose state lives in a JSON file. Commands sent
 * through it read and change that file, and the tests inspect it with LoadSimCamera or switch on
 * faults with UpdateSimCamera. Each fixture test starts from a default state stored in a fresh
 * temporary folder. Other tests cover field parsing and its JSON round trip, failed writes on a
 * full or read-only tmpfs, and several processes updating one file at once. On Windows those
 * processes are copies of this program, selected by an environment variable.
 */
#include "common/scsi/simulated_camera.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "camera/model_string.h"
#include "camera/vendor_pages.h"
#include "common/scsi/camera_transport.h"
#include "tests/common/environment.h"
#include "tests/common/os/temp_dir.h"

#ifdef _WIN32
#include <chrono>

#include "common/os/executable_path.h"
#include "common/os/spawn.h"
#include "common/text/utf.h"
#else
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/scratch_mount.h"
#endif

namespace lumen::scsi {
namespace {

namespace fs = std::filesystem;
namespace cam = lumen::camera;
using namespace std::chrono_literals;

// One of several processes changing the camera at once: `count` updates, each followed by a
// read. 0 when all went through, else the step that failed.
int AppendToTheModel(const std::string& file, int count) {
  for (int i = 0; i < count; ++i) {
    // Each update appends one 'x' to the model, and the callback returns true after making its
    // change.
    if (!UpdateSimCamera(file, [](SimCameraState& s) { return s.model += "x", true; }).ok())
      return 1;
    if (!LoadSimCamera(file).ok()) return 2;  // never a torn file
  }
  return 0;
}

// Four children making 40 updates each must add 160 'x's in total.
constexpr int kUpdatesEach = 40;

#ifdef _WIN32
// Windows cannot fork: this test program is also the other processes, started with
// LUMEN_SIM_UPDATER naming the camera's file; it makes its updates and ends before any test runs.
const bool kActsAsUpdater = [] {
  // This initialiser runs before main. A child started with the variable set therefore makes its
  // updates and leaves through std::_Exit, skipping destructors and gtest, before any test starts.
  const wchar_t* file = ::_wgetenv(L"LUMEN_SIM_UPDATER");
  if (file == nullptr || file[0] == L'\0') return false;
  std::_Exit(AppendToTheModel(text::WideToUtf8(file), kUpdatesEach));
}();
#endif

class SimulatedCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_ is declared first, so it already exists here.
    dir_ = temp_.path();
    // The check catches a TempDir that found no free name and so holds an empty path.
    ASSERT_FALSE(dir_.empty());
    file_ = (dir_ / "camera.json").string();
    // Every test starts from the default state.
    ASSERT_TRUE(StoreSimCamera(file_, SimCameraState{}).ok());
  }

  std::unique_ptr<ScsiTransport> Open() {
    auto opened = SimulatedCamera::Open(file_);
    EXPECT_TRUE(opened.ok()) << opened.message();
    // A failed open is recorded as a test failure, and nullptr is returned.
    return opened.ok() ? std::move(*opened) : nullptr;
  }
  SimCameraState State() {
    auto s = LoadSimCamera(file_);
    EXPECT_TRUE(s.ok()) << s.message();
    // On failure a default state is returned, so the test can go on and report further mismatches.
    return s.ok() ? *s : SimCameraState{};
  }
  void Edit(const std::string& key, const std::string& value) {
    // An ASSERT inside a void helper returns only from Edit, not from the calling test.
    ASSERT_TRUE(UpdateSimCamera(file_, [&](SimCameraState& s) {
      return SetSimCameraField(s, key, value).ok();
    }).ok());
  }
  ScsiCommandResult Sense(ScsiTransport& t, std::uint8_t page, std::vector<std::uint8_t>& buf) {
    // The allocation length in the command is the buffer's size.
    return t.Execute(cam::ModeSense10Cdb(page, static_cast<std::uint16_t>(buf.size())), buf,
                     DataDirection::kIn, cam::kWindowsCommandTimeout);
  }
  template <typename Page>
  ScsiCommandResult Select(ScsiTransport& t, Page page) {
    auto bytes = cam::AsBytes(page);
    // The page struct is copied out as raw bytes, and the parameter list length is their count.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    return t.Execute(cam::ModeSelect10Cdb(static_cast<std::uint16_t>(data.size())), data,
                     DataDirection::kOut, cam::kWindowsCommandTimeout);
  }

  os::testing::TempDir temp_;
  fs::path dir_;
  std::string file_;
};

TEST_F(SimulatedCameraTest, UsbModePageSelectedThenReadBack) {
  auto cam = Open();
  std::vector<std::uint8_t> page(17);
  ASSERT_TRUE(Sense(*cam, 0x25, page).ok);
  // An unchanged camera answers with its stored 17-byte default mode page.
  EXPECT_EQ(cam::ToHex(page), cam::ToHex(SimCameraState{}.modePage));

  const auto written = cam::BuildUsbModePage(true, false, false, true, true, 605);
  ASSERT_TRUE(Select(*cam, written).ok);
  const auto s = State();
  // lastModeSelect keeps the raw parameter bytes the camera received, as hex.
  EXPECT_EQ(s.lastModeSelect, "000000000000000025078401" "0000003c00");
  ASSERT_TRUE(Sense(*cam, 0x25, page).ok);
  // Mode, power down and delay as written; header and capabilities stay the device's own.
  EXPECT_EQ(cam::ToHex(page), "000f000000000000" "2507840100000" "03c03");
  EXPECT_EQ(cam::DecodeUsbModePage(cam::UsbModePageFromBytes(page)).AutoWakeupSigned(),
            1006632960);
}

TEST_F(SimulatedCameraTest, TwoStepReadSeesTheHeaderThenAShortTransfer) {
  auto cam = Open();
  std::vector<std::uint8_t> header(8);
  ASSERT_TRUE(Sense(*cam, 0x25, header).ok);
  // The 8-byte header alone tells how large the whole page is: 23 bytes.
  const std::size_t size = cam::MacModeSenseSize(header);
  EXPECT_EQ(size, 23u);
  std::vector<std::uint8_t> full(size, 0xEE);
  const auto r = Sense(*cam, 0x25, full);
  ASSERT_TRUE(r.ok);
  // 23 bytes were asked for but only 17 exist, so 23 - 17 = 6 are left as the residual.
  EXPECT_EQ(r.residual, 6);
  // Byte 16 is the capabilities byte that the caps field sets; it holds 0x03 by default.
  EXPECT_EQ(full[16], 0x03);
  // The 0xEE fill shows that bytes past the transfer are zeroed.
  EXPECT_EQ(full[22], 0);  // beyond the transfer: zero, not stale
}

TEST_F(SimulatedCameraTest, ModelPageFollowsTheModelAndTheLengthSwitch) {
  auto cam = Open();
  std::vector<std::uint8_t> page(cam::kModelFirstReadLength);
  ASSERT_TRUE(Sense(*cam, 0x26, page).ok);
  EXPECT_EQ(cam::WindowsModelBytes(page, 18), "ZC-100");
  EXPECT_EQ(page[1], 14);  // mode data length: all 16 bytes but its own two

  // A model page length of 19 makes the first read announce a 29-byte second read.
  Edit("modelPageLength", "19");
  ASSERT_TRUE(Sense(*cam, 0x26, page).ok);
  ASSERT_EQ(cam::ModelSecondReadLength(page), 29);
  std::vector<std::uint8_t> second(29);
  ASSERT_TRUE(Sense(*cam, 0x26, second).ok);
  // The default model is padded with spaces to the 19 announced characters: 6 + 13.
  EXPECT_EQ(cam::WindowsModelBytes(second, 19), "ZC-100" + std::string(13, ' '));

  // A length of 0 yields an empty model.
  Edit("modelPageLength", "0");
  ASSERT_TRUE(Sense(*cam, 0x26, page).ok);
  EXPECT_EQ(cam::WindowsModelBytes(page, 18), "");
}

TEST_F(SimulatedCameraTest, TimePageSetsTheClock) {
  auto cam = Open();
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2009-03-07 14:05:09. It is stored as
  // "20090307140509".
  t.tm_year = 109;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  ASSERT_TRUE(Select(*cam, cam::BuildTimePage(t)).ok);
  EXPECT_EQ(State().clock, "20090307140509");
  // The Mac page test reads page 0x29 back.
  std::vector<std::uint8_t> page(24);
  ASSERT_TRUE(Sense(*cam, 0x29, page).ok);
  // Byte 9 holds the clock string's length of 14, and the string fills bytes 10 to 23: 10 + 14 =
  // 24.
  EXPECT_EQ(page[9], 14);
  EXPECT_EQ(std::string(page.begin() + 10, page.end()), "20090307140509");

  auto garbled = cam::BuildTimePage(t);
  // A non-digit in the date is refused with ILLEGAL REQUEST, and the check below confirms the
  // stored clock is unchanged.
  garbled.date[0] = 'X';
  const auto refused = Select(*cam, garbled);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(SummariseSense(refused.sense).key, kSenseIllegalRequest);
  EXPECT_EQ(State().clock, "20090307140509");
}

TEST_F(SimulatedCameraTest, AnswersOtherCommandsAsADeviceWould) {
  auto cam = Open();
  std::vector<std::uint8_t> buf(64);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    DataDirection dir;
    std::uint8_t asc;
  } cases[] = {
      {"unknown page", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0}, DataDirection::kIn, 0x24},
      {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::kIn, 0x20},
      {"model page is read-only",
       {0x55, 0, 0, 0, 0, 0, 0, 0, 16, 0}, DataDirection::kOut, 0x26},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buf.begin(), buf.end(), 0);
    // Puts page code 0x26 right after the 8-byte header of the outgoing parameter data. Writing
    // the model page is then refused with its own ASC, while the other two cases fail on their
    // commands.
    buf[8] = 0x26;
    const auto r = cam->Execute(c.cdb, buf, c.dir, 1s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
    EXPECT_EQ(SummariseSense(r.sense).key, kSenseIllegalRequest);
    EXPECT_EQ(SummariseSense(r.sense).asc, c.asc);
  }
  std::vector<std::uint8_t> inquiry(36);
  const std::vector<std::uint8_t> cdb{0x12, 0, 0, 0, 36, 0};
  ASSERT_TRUE(cam->Execute(cdb, inquiry, DataDirection::kIn, 1s).ok);
  // Bytes 8 to 15 of the INQUIRY answer hold the vendor identification, space-padded to 8.
  EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "Zemba   ");

  // START STOP UNIT with the load/eject bit set and start clear ejects the medium. The camera
  // records it as ejected and no longer mounted.
  const std::vector<std::uint8_t> eject{0x1B, 0, 0, 0, 0x02, 0};
  ASSERT_TRUE(cam->Execute(eject, {}, DataDirection::kNone, 1s).ok);
  EXPECT_TRUE(State().ejected);
  EXPECT_FALSE(State().mounted);
}

TEST_F(SimulatedCameraTest, MisbehaviourSwitches) {
  auto cam = Open();
  // failSense makes MODE SENSE fail with HARDWARE ERROR.
  Edit("failSense", "true");
  std::vector<std::uint8_t> page(17, 0xEE);
  const auto failed = Sense(*cam, 0x25, page);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(SummariseSense(failed.sense).key, kSenseHardwareError);

  // With refuseSelect on, the parameter data is still recorded but the mode page stays as it was.
  Edit("refuseSelect", "true");
  const auto before = State().modePage;
  const auto refused = Select(*cam, cam::BuildUsbModePage(false, true, false, false, false, 0));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(SummariseSense(refused.sense).key, kSenseIllegalRequest);
  const auto after = State();
  EXPECT_EQ(after.modePage, before);
  EXPECT_TRUE(after.lastModeSelect.has_value());  // received, then refused
}

TEST_F(SimulatedCameraTest, FieldsAndTheirChecks) {
  // All cases edit one state in turn, so the last accepted value of each field is what the checks
  // after the loop see. For example, "null" for checkCondition comes last and leaves it empty.
  SimCameraState s;
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"model", "ZC-2", true},        {"caps", "0x07", true},       {"caps", "256", false},
      {"caps", "x", false},           {"failSense", "true", true},  {"failSense", "yes", false},
      {"modePage", "00", false},      {"modelPageLength", "300", false},
      {"modelPageLength", "null", true}, {"clock", "null", true},  {"clock", "2009", false},
      {"checkCondition", "7000050000000000", true}, {"checkCondition", "70x", false},
      {"checkCondition", "null", true}, {"timeOut", "true", true},  {"timeOut", "1s", false},
      {"commandsLeft", "-1", false},  {"commandsLeft", "3", true},  {"shortReply", "4", true},
      {"shortReply", "4x", false},
      {"nosuch", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetSimCameraField(s, c.key, c.value).ok(), c.ok) << c.key << "=" << c.value;
  }
  EXPECT_EQ(s.modePage[16], 0x07);
  EXPECT_EQ(s.model, "ZC-2");
  // Converting to JSON and back must preserve every field set above.
  auto back = SimCameraStateFromJson(SimCameraStateToJson(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->modePage, s.modePage);
  EXPECT_TRUE(back->failSense);
  EXPECT_TRUE(back->timeOut);
  EXPECT_EQ(back->commandsLeft, 3);
  EXPECT_EQ(back->shortReply, 4);
  EXPECT_EQ(back->checkCondition, std::nullopt);
}

// The device-path faults, command by command: what the caller sees and what the camera keeps.
TEST_F(SimulatedCameraTest, DevicePathFaults) {
  auto cam = Open();
  std::vector<std::uint8_t> page(17, 0xEE);

  Edit("checkCondition", "70000600000000000000000029000000");  // unit attention, power on
  auto r = Sense(*cam, 0x25, page);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
  EXPECT_EQ(cam::ToHex(r.sense), "70000600000000000000000029000000");
  EXPECT_EQ(SummariseSense(r.sense).asc, 0x29);
  // The stored sense is returned for any command, here an all-zero 6-byte command with no data.
  // "null" clears it.
  EXPECT_FALSE(cam->Execute(std::vector<std::uint8_t>(6, 0), {}, DataDirection::kNone, 1s).ok);
  Edit("checkCondition", "null");

  Edit("timeOut", "true");
  // A timeout shows up in hostStatus, not as a system error, and the select never reaches the
  // state.
  r = Select(*cam, cam::BuildUsbModePage(false, true, false, false, false, 0));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.hostStatus, 0x03);
  EXPECT_EQ(r.systemError, 0);
  EXPECT_FALSE(State().lastModeSelect.has_value());  // never arrived
  Edit("timeOut", "false");

  Edit("shortReply", "10");
  // With shortReply at 10, only 10 of the 17 bytes arrive, leaving a residual of 7. The seven
  // bytes past the reply must read as zero.
  r = Sense(*cam, 0x25, page);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.residual, 7);
  EXPECT_EQ(page[9], 0x07);
  EXPECT_EQ(std::vector<std::uint8_t>(page.begin() + 10, page.end()), std::vector<std::uint8_t>(7, 0));
  Edit("shortReply", "null");

  Edit("commandsLeft", "2");
  // Each command uses up one of commandsLeft. At 0 the camera acts unplugged: commands fail with
  // ENODEV and so does Open, until "null" plugs it back in.
  EXPECT_TRUE(Sense(*cam, 0x25, page).ok);
  EXPECT_TRUE(Sense(*cam, 0x25, page).ok);
  EXPECT_EQ(State().commandsLeft, 0);
  r = Sense(*cam, 0x25, page);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.systemError, ENODEV);
  const auto gone = SimulatedCamera::Open(file_);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.code(), ENODEV);
  Edit("commandsLeft", "null");  // plugged in again
  EXPECT_TRUE(Sense(*Open(), 0x25, page).ok);
}

// camsim's state on a full disk and a read-only one: the change fails and the camera keeps its
// earlier state, readable.
TEST(SimulatedCameraDiskFaults, AFailedWriteLeavesTheEarlierState) {
#ifdef _WIN32
  GTEST_SKIP() << "a disk of its own to fill or make read-only is a tmpfs mount, Linux's alone";
#else
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "read-only disk");
    // Each iteration gets a fresh 128 KiB tmpfs. The test is skipped without root.
    testing_support::ScratchMount disk(128 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string file = (disk.path() / "camera.json").string();
    SimCameraState first;
    first.model = "ZC-1";
    ASSERT_TRUE(StoreSimCamera(file, first).ok());
    std::ifstream in(file);
    // The file's bytes before the failed change, for comparison.
    const std::string earlier((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    if (full) disk.Fill();
    else ASSERT_TRUE(disk.MakeReadOnly());
    Result<> updated = UpdateSimCamera(file, [](SimCameraState& s) { return s.model = "ZC-2", true; });
    EXPECT_FALSE(updated.ok());
    // The failure message must name the camera's file.
    EXPECT_NE(updated.message().find(file), std::string::npos) << updated.message();
    std::ifstream again(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), earlier);
    if (full) {  // (on a read-only disk even the lock cannot be taken)
      auto state = LoadSimCamera(file);
      ASSERT_TRUE(state.ok()) << state.message();
      EXPECT_EQ(state->model, "ZC-1");
    }
  }
#endif
}

TEST_F(SimulatedCameraTest, ABrokenOrMissingFileIsNoCameraAndIsLeftAlone) {
  // Invalid JSON fails Open with the file named, and the check below confirms its contents are not
  // rewritten.
  std::ofstream(file_, std::ios::trunc) << "{ not json";
  auto broken = SimulatedCamera::Open(file_);
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.message().find(file_), std::string::npos);
  std::string content;
  std::getline(std::ifstream(file_), content);
  EXPECT_EQ(content, "{ not json");

  // A missing file gives ENODEV, the same as an unplugged camera.
  auto missing = SimulatedCamera::Open((dir_ / "absent.json").string());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENODEV);

  // A camera that disappears after it was opened fails its commands.
  ASSERT_TRUE(StoreSimCamera(file_, SimCameraState{}).ok());
  auto cam = Open();
  // Deleting the file after Open makes the next command fail, so commands depend on the file being
  // present.
  fs::remove(file_);
  std::vector<std::uint8_t> page(17);
  EXPECT_FALSE(Sense(*cam, 0x25, page).ok);
}

TEST_F(SimulatedCameraTest, SeveralProcessesLoseNoUpdate) {
  // 4 processes × 40 updates must leave "ZC-100" followed by 160 'x's. That holds only if every
  // read-modify-write in UpdateSimCamera runs alone.
  constexpr int kChildren = 4;
#ifdef _WIN32
  testing_support::SetEnvironment("LUMEN_SIM_UPDATER", file_);
  const std::string self = os::ExecutablePath().value_or("");
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    // The arguments are never used, because the child exits through kActsAsUpdater before gtest
    // parses them.
    Result<pid_t> child = os::SpawnProgram(self, {self, "--gtest_list_tests"}, false);
    EXPECT_TRUE(child.ok()) << child.message();
    if (child.ok()) children.push_back(*child);
  }
  // The children inherited the variable when they started. Unsetting it now keeps it from reaching
  // later tests in this process.
  testing_support::UnsetEnvironment("LUMEN_SIM_UPDATER");
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kChildren));
  for (pid_t pid : children) {
    Result<unsigned long> code = os::WaitForProgram(pid, std::chrono::minutes(2));
    ASSERT_TRUE(code.ok()) << code.message();
    EXPECT_EQ(*code, 0u);
  }
#else
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the parent's test teardown or exit handlers.
    if (pid == 0) ::_exit(AppendToTheModel(file_, kUpdatesEach));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  EXPECT_EQ(State().model, "ZC-100" + std::string(kChildren * kUpdatesEach, 'x'));
}

TEST_F(SimulatedCameraTest, TheEnvironmentSelectsTheSimulatedCamera) {
  testing_support::SetEnvironment(kCameraSimEnv, file_);
  // With the variable set, the device path is ignored and the simulated camera opens. The variable
  // is unset before the assertion, so a failure cannot leave it set.
  auto opened = OpenCameraTransport("/dev/does-not-exist");
  testing_support::UnsetEnvironment(kCameraSimEnv);
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::vector<std::uint8_t> page(17);
  EXPECT_TRUE(Sense(**opened, 0x25, page).ok);
}

}  // namespace
}  // namespace lumen::scsi
