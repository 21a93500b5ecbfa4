// The camera routes through the bridge's route table, against the simulated camera.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "tests/win/answer_text.h"
#include "tests/win/camera/camera_fixture.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"

namespace lumen::win {
using testing_support::Error;
namespace {

using camera_testing::CameraWorld;
using CameraRoutes = CameraWorld;

// Status and body of one dispatched answer.
struct Answer {
  int status;
  std::string body;
};

// Each call builds a fresh RouteTable and dispatches directly, with no bridge thread. Every camera
// route must answer text/plain, and a null body becomes "<no body>" so it stays distinct from an
// empty one.
Answer Get(const std::wstring& path) {
  const RequestResponse r = RouteTable(BridgeRoutes()).Dispatch(L"http://localhost/ferrolinksvc" + path);
  EXPECT_EQ(r.contentType, L"text/plain");
  return {r.status, r.body ? *r.body : std::string("<no body>")};
}

TEST_F(CameraRoutes, ModelFromTheCameraTheRegistryOrNothing) {
  // The model comes from the simulated camera first.
  Answer a = Get(L"/device/model");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"model\" : \"ZC-100\"\n}");

  // Without a camera the route still answers 200, with an empty model.
  std::filesystem::remove(SimFile());
  a = Get(L"/device/model");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"model\" : \"\"\n}");

  // The registry's é comes out in the JSON as UTF-8, the two bytes C3 A9.
  SetRegistryText(L"FLDeviceModel", L"Caf\u00e9 Cam");
  EXPECT_EQ(Get(L"/device/model").body, "{\n    \"model\" : \"Caf\xC3\xA9 Cam\"\n}");
}

TEST_F(CameraRoutes, UsbModeDocumentFromThePage) {
  // Each field of the JSON document below is read from this page.
  EditSim("modePage", "000f000000000000250785010000008003");
  Answer a = Get(L"/device/usbmode");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\n"
            "    \"supportsAutoPowerCycle\" : true,\n"
            "    \"supportsVariableAutoWakeup\" : true,\n"
            "    \"isCompositeDevice\" : false,\n"
            "    \"cameraMode\" : true,\n"
            "    \"startupMode\" : true,\n"
            "    \"memoryMode\" : false,\n"
            "    \"autoWakeup\" : -2147483648\n"
            "}");

  // The registry override reaches the document, turning supportsAutoPowerCycle to false.
  SetRegistryDword(L"FLSupportAutoRestart", 0);
  EXPECT_NE(Get(L"/device/usbmode").body.find("\"supportsAutoPowerCycle\" : false"),
            std::string::npos);

  // A failed page read becomes 500 with the error document naming CameraGetUSBModePage.
  EditSim("failSense", "true");
  a = Get(L"/device/usbmode");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Error("CameraGetUSBModePage failed"));
}

TEST_F(CameraRoutes, TheOverrideFileIsServedAsItIs) {
  // A file named override_usb_mode.json on the world's Desktop replaces the camera's document.
  const auto file = Desktop() / "override_usb_mode.json";
  std::ofstream(file) << "not even JSON";
  // The simulation file is removed, so the 200 answer can only come from the file.
  std::filesystem::remove(SimFile());  // the camera is not asked
  Answer a = Get(L"/device/usbmode");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "not even JSON");

  std::ofstream(file, std::ios::trunc) << std::string("cut\0here", 8);
  // The body stops at the first NUL byte: of the 8 bytes written, only "cut" is served.
  EXPECT_EQ(Get(L"/device/usbmode").body, "cut");

  std::ofstream(file, std::ios::trunc);
  // An empty override file is still served, as an empty body with status 200.
  a = Get(L"/device/usbmode");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

TEST_F(CameraRoutes, AnOverrideThatIsNoPlainSmallFileFallsBackToTheCamera) {
  const auto file = Desktop() / "override_usb_mode.json";
  Answer a{};
#ifndef _WIN32  // Windows has no FIFO in the file system: its pipes are \\.\pipe\ names
  // A FIFO would hold the bridge thread forever if it were opened blocking.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  a = Get(L"/device/usbmode");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"cameraMode\" : true"), std::string::npos) << a.body;
  std::filesystem::remove(file);
#endif

  // One byte past 1 MiB (1048577 bytes) is too large, so the camera's document is served instead.
  std::ofstream(file) << std::string((1 << 20) + 1, 'x');
  a = Get(L"/device/usbmode");
  EXPECT_NE(a.body.find("\"cameraMode\" : true"), std::string::npos);

  std::filesystem::remove(file);
  // A directory in the file's place also falls back to the camera.
  std::filesystem::create_directory(file);
  EXPECT_NE(Get(L"/device/usbmode").body.find("\"cameraMode\" : true"), std::string::npos);
}

TEST_F(CameraRoutes, SetSendsTheBuiltPage) {
  struct Case {
    const wchar_t* query;
    const char* sent;  // hex of the parameter list
  } cases[] = {
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=605",
       "0000000000000000250784010000003c00"},
      {L"mode=startup&permanent=false&powerDown=false&autowakeDelay=900",
       "0000000000000000250701000000000000"},
      {L"mode=memoryMode&permanent=true&powerDown=true&autowakeDelay=9",
       "0000000000000000250782010000000000"},
      {L"mode=ptp&permanent=false&powerDown=true&autowakeDelay=+6000",
       "0000000000000000250704010000025800"},
      {L"mode=ptp&permanent=false&powerDown=true&autowakeDelay=4294967295",
       "0000000000000000250704011999999900"},
      {L"mode=ptp&permanent=false&powerDown=true&autowakeDelay=0",
       "0000000000000000250704010000000000"},
      // Without power down the delay is not written: it must be an integer, of any range.
      {L"mode=ptp&permanent=false&powerDown=false&autowakeDelay=-1",
       "0000000000000000250704000000000000"},
      {L"mode=ptp&permanent=false&powerDown=false&autowakeDelay=-5",
       "0000000000000000250704000000000000"},
      {L"mode=ptp&permanent=false&powerDown=false&autowakeDelay=+5",
       "0000000000000000250704000000000000"},
      {L"mode=startup&permanent=true&powerDown=false&autowakeDelay=99999999999",
       "0000000000000000250781000000000000"},
  };
  // Each case must answer status 0 and leave exactly its expected parameter list as the camera's
  // last mode select.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sent));
    const Answer a = Get(std::wstring(L"/device/usbmode?") + c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\n    \"status\" : 0\n}");
    EXPECT_EQ(Sim().lastModeSelect, c.sent);
  }
}

// Bad values answer 400 with the matching error, and the checks run in order: mode, power down,
// permanence, then autowake. Mode is case-sensitive, and with power down on the delay must fit 0
// to 4294967295, so 4294967296 is refused.
TEST_F(CameraRoutes, SetRefusesBadValuesBeforeTouchingTheCamera) {
  struct Case {
    const wchar_t* query;
    const char* message;
  } cases[] = {
      {L"mode=memory&permanent=true&powerDown=true&autowakeDelay=600", "invalid mode"},
      {L"mode=PTP&permanent=true&powerDown=true&autowakeDelay=600", "invalid mode"},
      {L"mode=&permanent=true&powerDown=true&autowakeDelay=600", "invalid mode"},
      {L"mode=ptp&permanent=true&powerDown=True&autowakeDelay=600",
       "invalid power down parameter"},
      {L"mode=ptp&permanent=yes&powerDown=true&autowakeDelay=600",
       "invalid power down permanence parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=60s", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=-600",
       "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=4294967296",
       "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=99999999999",
       "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=true&autowakeDelay=+", "invalid autowake parameter"},
      // Power down off leaves the range alone, not the form.
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay=", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay=5x", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay= 5", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay=%205", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay=-", "invalid autowake parameter"},
      {L"mode=ptp&permanent=true&powerDown=false&autowakeDelay=--5", "invalid autowake parameter"},
      // The first failing check decides.
      {L"mode=x&permanent=x&powerDown=x&autowakeDelay=x", "invalid mode"},
      {L"mode=ptp&permanent=x&powerDown=x&autowakeDelay=x", "invalid power down parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    const Answer a = Get(std::wstring(L"/device/usbmode?") + c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, Error(c.message));
  }
  // No case reached the camera: nothing was ever sent as a mode select.
  EXPECT_FALSE(Sim().lastModeSelect.has_value());
}

TEST_F(CameraRoutes, SetAnswers500WhenTheCameraRefusesOrIsAbsent) {
  EditSim("refuseSelect", "true");
  Answer a = Get(L"/device/usbmode?mode=ptp&permanent=true&powerDown=false&autowakeDelay=0");
  EXPECT_EQ(a.status, 500);
  // A refused write answers 500, with a body that also carries 500.
  EXPECT_EQ(a.body, "{\n    \"status\" : 500\n}");
  std::filesystem::remove(SimFile());
  // With no camera at all, the write also answers 500.
  a = Get(L"/device/usbmode?mode=ptp&permanent=true&powerDown=false&autowakeDelay=0");
  EXPECT_EQ(a.status, 500);
}

}  // namespace
}  // namespace lumen::win

namespace lumen::win {
namespace {

using camera_testing::CameraWorld;
using CameraFaults = CameraWorld;

// Faults on the device path: each gives the routes' usual failure answers. A short reply only
// matters to commands that read; the write goes through.
TEST_F(CameraFaults, EveryFaultGivesTheFailureAnswers) {
  // Each fault pairs a simulation key and value with whether a write still succeeds under it.
  const struct {
    const char* key;
    const char* value;
    bool writes;
  } faults[] = {
      {"checkCondition", "700005000000000a00000000240000", false},  // illegal request
      {"checkCondition", "7206000000000000", false},  // descriptor format, unit attention
      {"timeOut", "true", false},
      {"commandsLeft", "0", false},  // unplugged before the first command
      {"shortReply", "8", true},     // the header, none of the page
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.key) + "=" + f.value);
    // The simulation is reset before each fault, so one fault never carries over to the next.
    ASSERT_TRUE(scsi::StoreSimCamera(SimFile(), scsi::SimCameraState{}).ok());
    EditSim(f.key, f.value);
    // Under every fault the model route still answers with an empty model rather than an error.
    EXPECT_EQ(Get(L"/device/model").body, "{\n    \"model\" : \"\"\n}");
    Answer a = Get(L"/device/usbmode");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, Error("CameraGetUSBModePage failed"));
    a = Get(L"/device/usbmode?mode=ptp&permanent=true&powerDown=false&autowakeDelay=0");
    // Only the short-reply fault lets the write through, and only then is a mode select recorded.
    EXPECT_EQ(a.status, f.writes ? 200 : 500);
    EXPECT_EQ(Sim().lastModeSelect.has_value(), f.writes);
  }
}

}  // namespace
}  // namespace lumen::win
