// The camera routes against a simulated camera, the parameter file written from their
// notification, and the start of voldrop at termination; the private temporary folder they use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/os/private_temp_dir.h"
#include "common/scsi/simulated_camera.h"
#include "mac/app/device_handlers.h"
#include "mac/app/voldrop_hand_off.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/bridge/qsb_request_router.h"
#include "mac/sys/property_list.h"
#include "mac/sys/user_defaults.h"
#include "tests/mac/scratch_home.h"

namespace fs = std::filesystem;

namespace lumen::mac {
namespace {

using testing_support::Slurp;
using testing_support::WriteText;

struct Result {
  int status;
  std::string body;
  bool operator==(const Result&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Result& r) { return os << r.status << " " << r.body; }

// The camera list is made once per process: the whole suite shares one simulated camera.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteRoot_ = new fs::path(testing_support::MakeScratchRoot("mac-device-routes"));
    ASSERT_FALSE(suiteRoot_->empty());
    camera_ = new std::string((*suiteRoot_ / "camera.json").string());
    setenv("LUMEN_CAMERA_SIM", camera_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*suiteRoot_);
    delete suiteRoot_;
    delete camera_;
  }
  void SetUp() override {
    root_ = *suiteRoot_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testing_support::UseScratchHome(root_);
    scsi::SimCameraState state;
    state.model = "ZC-100 Pro";
    ASSERT_TRUE(scsi::StoreSimCamera(*camera_, state).ok());
    CameraURLProtocol::registerProtocol();
    QSBRequestRouter& router = QSBRequestRouter::sharedRouter();
    router.reset();
    router.registerHandler(std::make_shared<DeviceUSBModeHandler>(true));
    router.registerHandler(std::make_shared<DeviceHandler>());
    observer_ = NotificationCenter::Default().AddObserver(
        DeviceUSBModeHandlerModeChangeNotification, nullptr,
        [this](const Notification& n) { notified_.push_back(n.user_info); });
  }
  void TearDown() override {
    NotificationCenter::Default().RemoveObserver(observer_);
    QSBRequestRouter::sharedRouter().reset();
  }

  Result Call(const std::string& tail, const std::string& method) {
    lumen::net::BridgeRequest r;
    r.method = method;
    r.url = "http://localhost/ferrolinksvc" + tail;
    auto outcome = lumen::net::InterceptAndWait(core_, r);
    auto* answer = std::get_if<lumen::net::BridgeAnswer>(&outcome);
    if (!answer) return {-1, "declined"};
    return {answer->status, answer->body};
  }
  scsi::SimCameraState Camera() { return *scsi::LoadSimCamera(*camera_); }
  void SetCamera(const std::string& key, const std::string& value) {
    ASSERT_TRUE(scsi::UpdateSimCamera(*camera_, [&](scsi::SimCameraState& s) {
      return scsi::SetSimCameraField(s, key, value).ok();
    }).ok());
  }
  std::string PrivateFolder() const {
    return (root_ / "tmp" / ("lumen-" + std::to_string(geteuid()))).string();
  }

  static fs::path* suiteRoot_;
  static std::string* camera_;
  fs::path root_;
  MacInterceptor core_;
  NotificationCenter::Token observer_ = 0;
  std::vector<Dictionary> notified_;
};
fs::path* DeviceRoutesTest::suiteRoot_ = nullptr;
std::string* DeviceRoutesTest::camera_ = nullptr;

const Result kBadQuery{200, "{ 'error_response' : 400 }"};

Dictionary Request(bool startup, bool camera, bool memory, bool powerDown, bool permanent,
                   std::int64_t delay) {
  return Dictionary{{"startupMode", startup}, {"cameraMode", camera}, {"memoryMode", memory},
                    {"powerDown", powerDown}, {"permanent", permanent}, {"autowakeDelay", delay}};
}

TEST_F(DeviceRoutesTest, ModeRequestsAreParsedAndNotifiedWithoutTouchingTheCamera) {
  const struct {
    std::string query;
    std::optional<Dictionary> notified;  // nothing: refused with 400
  } cases[] = {
      {"?mode=memory&powerDown=TRUE&autowakeDelay=600&permanent=false",
       Request(false, false, true, true, false, 600)},
      {"?mode=memoryMode", std::nullopt},  // the Windows word
      {"?mode=%20PTP", std::nullopt},      // mode words are case-sensitive
      {"?mode=%20ptp%20", Request(false, true, false, false, false, 0)},
      {"?MODE=ptp&Mode=startup", Request(true, true, false, false, false, 0)},
      {"?autowakeDelay=12abc&POWERDOWN=yes&permanent=TRUE", Request(false, false, false, false, true, 12)},
      {"?powerDown=true&powerDown=false&autowakeDelay=", Request(false, false, false, false, false, 0)},
      {"?mode=ptp&mode=ptp&mode=ptp&mode=ptp&mode=ptp", std::nullopt},  // more than 4 terms
      {"?mode=ptp=x", std::nullopt},
      {"?color=red", std::nullopt},
      {"?", std::nullopt},  // one empty term, without "="
      {"", std::nullopt},   // no query at all
      {"?mode=%zz", std::nullopt},  // escapes that do not decode
  };
  for (const auto& c : cases) {
    notified_.clear();
    const Result got = Call("/device/usbmode" + c.query, "POST");
    if (c.notified) {
      EXPECT_EQ(got, (Result{200, "{\n \"status\" : 0}"})) << c.query;
      ASSERT_EQ(notified_.size(), 1u) << c.query;
      EXPECT_EQ(notified_[0], *c.notified) << c.query;
    } else {
      EXPECT_EQ(got, kBadQuery) << c.query;
      EXPECT_TRUE(notified_.empty()) << c.query;
    }
  }
  EXPECT_EQ(Camera().lastModeSelect, std::nullopt);
}

TEST_F(DeviceRoutesTest, ReadsTheModeTheOverrideFileAndTheModel) {
  EXPECT_EQ(Call("/device/usbmode", "GET"),
            (Result{200, "{\n \"supportsAutoPowerCycle\" : true,\n \"supportsVariableAutoWakeup\" : true,\n"
                         " \"isCompositeDevice\" : false,\n \"cameraMode\" : true,\n \"startupMode\" : false,\n"
                         " \"memoryMode\" : false,\n \"autoWakeup\" : 0}"}));
  EXPECT_EQ(Call("/device/usbmode", "PUT"), (Result{200, "{ 'error_response' : 405 }"}));
  EXPECT_EQ(Call("/device/usbmode", "delete"), (Result{200, "{ 'error_response' : 405 }"}));

  // The desktop's override file is answered as it is, and the camera is not asked.
  WriteText(root_ / "home/Desktop/override_usb_mode.json", "{\"cameraMode\": \"from the desktop\"}");
  SetCamera("failSense", "true");
  EXPECT_EQ(Call("/device/usbmode", "get"), (Result{200, "{\"cameraMode\": \"from the desktop\"}"}));
  fs::remove(root_ / "home/Desktop/override_usb_mode.json");
  EXPECT_EQ(Call("/device/usbmode", "GET"), (Result{200, "{ 'error_response' : 500 }"}));
  SetCamera("failSense", "false");

  EXPECT_EQ(Call("/device/model", "GET"), (Result{200, "{\n \"model\" : \"ZC-100 Pro\"}"}));
  std::string error;
  ASSERT_TRUE(UserDefaults::Standard().SetObject("OverrideModelDeviceString", Value("ZX-9"), &error));
  EXPECT_EQ(Call("/device/model", "GET"), (Result{200, "{\n \"model\" : \"ZX-9\"}"}));
}

TEST_F(DeviceRoutesTest, WithoutNotifyingTheModeIsWrittenToTheCamera) {
  QSBRequestRouter::sharedRouter().reset();
  QSBRequestRouter::sharedRouter().registerHandler(std::make_shared<DeviceUSBModeHandler>(false));
  SetCamera("caps", "5");
  EXPECT_EQ(Call("/device/usbmode?mode=startup&permanent=true", "POST"), (Result{200, "{\n \"status\" : 0}"}));
  EXPECT_EQ(Camera().lastModeSelect, "0000000000000000250781000000000005");
  EXPECT_TRUE(notified_.empty());
  SetCamera("refuseSelect", "true");
  EXPECT_EQ(Call("/device/usbmode?mode=ptp", "POST"), (Result{200, "{ 'error_response' : 404 }"}));
}

TEST_F(DeviceRoutesTest, TheLastRequestIsWrittenAsTheParameterFile) {
  VoldropHandOff handOff;
  handOff.observe();
  ASSERT_EQ(Call("/device/usbmode?mode=ptp", "POST").status, 200);
  ASSERT_EQ(Call("/device/usbmode?mode=memory&powerDown=true&autowakeDelay=600", "POST").status, 200);
  const std::string file = PrivateFolder() + "/VoldropParams.plist";
  EXPECT_EQ(handOff.usbModeParametersFile(), file);
  const std::string bytes = Slurp(file);
  EXPECT_EQ(bytes.rfind("<?xml", 0), 0u);
  auto read = PropertyListFromData(bytes);
  ASSERT_TRUE(read && read->IsDictionary());
  EXPECT_EQ(read->AsDictionary(), Request(false, false, true, true, false, 600));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(PrivateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DeviceRoutesTest, StartsTheCopiedToolWithTheParameterFileAndDoesNotWait) {
  // A stand-in tool that records its arguments, then takes its time.
  const fs::path record = root_ / "record";
  const fs::path tool = root_ / "tool.sh";
  WriteText(tool, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + record.string() + ".tmp\nmv " +
                      record.string() + ".tmp " + record.string() + "\nsleep 5\n");
  auto waitForRecord = [&] {
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Slurp(record);
  };
  const std::string copy = PrivateFolder() + "/voldrop";
  {
    VoldropHandOff handOff;
    const auto started = std::chrono::steady_clock::now();
    handOff.setClockAtTermination(tool.string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(waitForRecord(), copy + "\n");  // no request: no argument
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  fs::remove(record);
  VoldropHandOff handOff;
  handOff.observe();
  ASSERT_EQ(Call("/device/usbmode?mode=ptp", "POST").status, 200);
  handOff.setClockAtTermination(tool.string());
  EXPECT_EQ(waitForRecord(), copy + "\n" + PrivateFolder() + "/VoldropParams.plist\n");
}

// The parameter file the tool is started with is the last one written: a request that cannot be
// put into a property list leaves the earlier file and its use in place, a request that cannot be
// written (or has no private folder to go to) leaves none in use, and the next one that is
// written is used again.
TEST_F(DeviceRoutesTest, TheToolGetsTheParameterFileOnlyWhileTheLastWriteStands) {
  const fs::path record = root_ / "record";
  const fs::path tool = root_ / "tool.sh";
  WriteText(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + ".tmp\nmv " + record.string() +
                      ".tmp " + record.string() + "\n");
  // The arguments the tool was started with, one a line.
  auto started = [&](VoldropHandOff& handOff) {
    fs::remove(record);
    handOff.setClockAtTermination(tool.string());
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Slurp(record);
  };
  const std::string file = PrivateFolder() + "/VoldropParams.plist";
  VoldropHandOff handOff;
  handOff.observe();
  ASSERT_EQ(Call("/device/usbmode?mode=ptp", "POST").status, 200);
  ASSERT_EQ(handOff.usbModeParametersFile(), file);
  const std::string ptp = Slurp(file);

  Notification unwritable{DeviceUSBModeHandlerModeChangeNotification, nullptr, Dictionary{{"x", Null{}}}};
  handOff.usbModeShouldChange(unwritable);
  EXPECT_EQ(handOff.usbModeParametersFile(), file);
  EXPECT_EQ(Slurp(file), ptp);
  EXPECT_EQ(started(handOff), file + "\n");

  // Something in the file's place that a new file cannot replace.
  fs::remove(file);
  fs::create_directories(fs::path(file) / "taken");
  ASSERT_EQ(Call("/device/usbmode?mode=memory", "POST").status, 200);
  EXPECT_EQ(handOff.usbModeParametersFile(), std::nullopt);
  EXPECT_EQ(started(handOff), "\n");
  fs::remove_all(file);
  ASSERT_EQ(Call("/device/usbmode?mode=memory", "POST").status, 200);
  EXPECT_EQ(handOff.usbModeParametersFile(), file);
  EXPECT_EQ(started(handOff), file + "\n");

  // The private folder is refused after a file was written there.
  fs::permissions(PrivateFolder(), fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(Call("/device/usbmode?mode=ptp", "POST").status, 200);
  EXPECT_EQ(handOff.usbModeParametersFile(), std::nullopt);
  fs::permissions(PrivateFolder(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(started(handOff), "\n");
}

TEST_F(DeviceRoutesTest, APlantedLinkOrForeignFolderIsRefusedAndNothingIsWrittenThroughIt) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path tool = root_ / "tool.sh";
  WriteText(tool, "#!/bin/sh\ntouch " + (root_ / "ran").string() + "\n");

  auto expectRefused = [&](const std::string& what) {
    EXPECT_FALSE(os::EnsurePrivateTempDir().ok()) << what;
    EXPECT_NE(os::EnsurePrivateTempDir().message().find(PrivateFolder()), std::string::npos) << what;
    VoldropHandOff handOff;
    handOff.observe();
    EXPECT_EQ(Call("/device/usbmode?mode=ptp", "POST").status, 200) << what;
    EXPECT_EQ(handOff.usbModeParametersFile(), std::nullopt) << what;
    handOff.setClockAtTermination(tool.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(root_ / "ran")) << what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << what;
  };

  fs::create_directory_symlink(elsewhere, PrivateFolder());
  expectRefused("a symbolic link");
  fs::remove(PrivateFolder());

  fs::create_directory(PrivateFolder());
  fs::permissions(PrivateFolder(), fs::perms::all, fs::perm_options::replace);
  expectRefused("a folder others may write");
  for (const auto& e : fs::directory_iterator(PrivateFolder())) ADD_FAILURE() << "written: " << e.path();

  if (geteuid() == 0) {
    fs::permissions(PrivateFolder(), fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(chown(PrivateFolder().c_str(), 65534, 65534), 0);
    expectRefused("another user's folder");
    for (const auto& e : fs::directory_iterator(PrivateFolder())) ADD_FAILURE() << "written: " << e.path();
  }
}

// Faults on the device path: the mode read answers 500, a direct write 404, a fresh device has no
// model, and nothing reaches the camera. A device that goes away between the two commands of a
// read, or whose reply stops short, fails the read rather than being read as zeros.
TEST_F(DeviceRoutesTest, EveryFaultOnTheDevicePathGivesTheErrorAnswers) {
  const struct {
    const char* key;
    const char* value;
  } faults[] = {
      {"checkCondition", "700005000000000a00000000240000"},  // illegal request
      {"checkCondition", "7206000000000000"},  // descriptor format, unit attention
      {"timeOut", "true"},
      {"commandsLeft", "0"},   // gone before the first command
      {"commandsLeft", "1"},   // gone between the header and the page
      {"shortReply", "1"},     // not even the length bytes
      {"shortReply", "8"},     // the header, none of the page
      {"shortReply", "12"},    // part of the page
  };
  const auto device = DeviceRegistry().Scan();
  ASSERT_EQ(device.size(), 1u);
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.key) + "=" + f.value);
    const auto fault = [&] {
      ASSERT_TRUE(scsi::StoreSimCamera(*camera_, scsi::SimCameraState{}).ok());
      SetCamera(f.key, f.value);
    };
    fault();
    EXPECT_EQ(Call("/device/usbmode", "GET"), (Result{200, "{ 'error_response' : 500 }"}));
    fault();
    ZembaMSCDevice fresh(device[0], RegistryRoots::FromEnvironment(), "ZC-100", device[0].guid);
    EXPECT_EQ(fresh.model(), std::nullopt);
    fault();
    QSBRequestRouter::sharedRouter().reset();
    QSBRequestRouter::sharedRouter().registerHandler(std::make_shared<DeviceUSBModeHandler>(false));
    EXPECT_EQ(Call("/device/usbmode?mode=ptp", "POST"), (Result{200, "{ 'error_response' : 404 }"}));
    EXPECT_EQ(Camera().lastModeSelect, std::nullopt);
  }
}

}  // namespace
}  // namespace lumen::mac
