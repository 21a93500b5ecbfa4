// The camera operations against the simulated camera, with the registry store in a temporary
// root and the debug log switched on.
#include "win/camera/camera_device.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "camera/vendor_pages.h"
#include "tests/win/camera/camera_fixture.h"

namespace lumen::win {
namespace {

using camera_testing::CameraWorld;
namespace cam = lumen::camera;

using CameraDevice = CameraWorld;

// Each reader refuses a value of the wrong registry type. The drive letter and model need REG_SZ,
// and the auto-restart flag needs a DWORD.
TEST_F(CameraDevice, RegistryReadersTakeOnlyTheRequiredType) {
  std::wstring text;
  bool flag = true;
  // The fixture starts with these values absent, so both readers fail.
  EXPECT_FALSE(ReadRegistryDriveLetter(text));
  EXPECT_FALSE(ReadRegistrySupportAutoRestart(flag));

  SetRegistryText(L"FLDriveLetter", L"/media/cam", REG_EXPAND_SZ);
  // A REG_EXPAND_SZ value is refused even though its text is the same.
  EXPECT_FALSE(ReadRegistryDriveLetter(text));
  SetRegistryText(L"FLDriveLetter", L"/media/cam");
  ASSERT_TRUE(ReadRegistryDriveLetter(text));
  EXPECT_EQ(text, L"/media/cam");

  SetRegistryText(L"FLDeviceModel", L"ZC-7");
  ASSERT_TRUE(ReadRegistryDeviceModel(text));
  EXPECT_EQ(text, L"ZC-7");

  SetRegistryText(L"FLSupportAutoRestart", L"0");
  // A text "0" is refused: only a DWORD counts.
  EXPECT_FALSE(ReadRegistrySupportAutoRestart(flag));
  SetRegistryDword(L"FLSupportAutoRestart", 0);
  ASSERT_TRUE(ReadRegistrySupportAutoRestart(flag));
  EXPECT_FALSE(flag);
  SetRegistryDword(L"FLSupportAutoRestart", 7);
  ASSERT_TRUE(ReadRegistrySupportAutoRestart(flag));
  // Any nonzero DWORD reads as true, 7 included.
  EXPECT_TRUE(flag);
}

TEST_F(CameraDevice, ReadsTheUsbModePageWithTheRegistryOverride) {
  // The simulated camera answers with this page, and the read must give back the same 17 bytes (34
  // hex digits).
  EditSim("modePage", "000f000000000000250705000000003c03");
  cam::SCSI_ZMBUSBMODE_STD_DATA page{};
  ASSERT_TRUE(CameraGetUSBModePage(page));
  EXPECT_EQ(cam::ToHex(cam::AsBytes(page)), "000f000000000000250705000000003c03");
  EXPECT_NE(Log().find("In carry_cdb(...), bRet = 1, GetLastError = 0, returned = 17, "
                       "buffer_length = 17"),
            std::string::npos)
      << Log();

  // A DWORD override of 0 sets capabilities to 0x02 on a page whose device value is otherwise
  // kept.
  SetRegistryDword(L"FLSupportAutoRestart", 0);
  page = {};
  ASSERT_TRUE(CameraGetUSBModePage(page));
  EXPECT_EQ(page.capabilities, 0x02);

  // With the device's caps at 0, an override of 1 gives capabilities 0x01.
  EditSim("caps", "0");
  SetRegistryDword(L"FLSupportAutoRestart", 1);
  page = {};
  ASSERT_TRUE(CameraGetUSBModePage(page));
  EXPECT_EQ(page.capabilities, 0x01);

  SetRegistryText(L"FLSupportAutoRestart", L"0");  // wrong type: the device's bit stands
  page = {};
  ASSERT_TRUE(CameraGetUSBModePage(page));
  EXPECT_EQ(page.capabilities, 0x00);
}

// failSense makes the simulated command fail, so the read is a failure and the log keeps the error
// code and sense key.
TEST_F(CameraDevice, AFailedReadIsFailureAndLogsTheSense) {
  EditSim("failSense", "true");
  cam::SCSI_ZMBUSBMODE_STD_DATA page{};
  EXPECT_FALSE(CameraGetUSBModePage(page));
  const std::string log = Log();
  EXPECT_NE(log.find("bRet = 0, GetLastError = 1117"), std::string::npos) << log;
  EXPECT_NE(log.find("sense key = 0x4"), std::string::npos) << log;
}

TEST_F(CameraDevice, WritesTheUsbModePage) {
  ASSERT_TRUE(CameraSetUSBMode(cam::BuildUsbModePage(true, false, false, true, true, 605)));
  // The six arguments of BuildUsbModePage become this parameter list, which the simulated camera
  // records as sent.
  EXPECT_EQ(Sim().lastModeSelect, "0000000000000000250784010000003c00");
  const std::string log = Log();
  const auto handle = log.find("In CameraSetUSBMode - checking hCamera handle\n");
  const auto record = log.find("In CameraSetUSBMode(SCSI_ZMBUSBMODE_STD_DATA modeStruct)\n");
  const auto after = log.find("In CameraSetUSBMode(...) - after carry_cdb, success = 1\n");
  ASSERT_NE(handle, std::string::npos) << log;
  // The log must show the handle check first, then the call's record, then the result after
  // carry_cdb.
  EXPECT_LT(handle, record);
  EXPECT_LT(record, after);

  EditSim("refuseSelect", "true");
  // With refuseSelect set, the write fails and the log records success = 0.
  EXPECT_FALSE(CameraSetUSBMode(cam::BuildUsbModePage(false, true, false, false, false, 0)));
  EXPECT_NE(Log().find("after carry_cdb, success = 0"), std::string::npos);
}

TEST_F(CameraDevice, SetsTheClockToNow) {
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(CameraSetDateTime());
  const std::time_t after = std::time(nullptr);
  const auto clock = Sim().clock;
  ASSERT_TRUE(clock.has_value());
  std::tm sent{};
  std::istringstream digits(*clock);
  // The clock arrives as digits in %Y%m%d%H%M%S form and is read back as local time.
  digits >> std::get_time(&sent, "%Y%m%d%H%M%S");
  ASSERT_FALSE(digits.fail()) << *clock;
  // -1 lets mktime decide whether daylight saving applies to the parsed moment.
  sent.tm_isdst = -1;
  const std::time_t at = std::mktime(&sent);
  // One second of slack on each side covers the clock's whole-second resolution and a call that
  // crosses a second boundary.
  EXPECT_GE(at, before - 1);
  EXPECT_LE(at, after + 1);
}

TEST_F(CameraDevice, ModelFromTheRegistryNeverOpensTheDevice) {
  SetRegistryText(L"FLDeviceModel", L"Registry Cam");
  // With the simulation file removed, no camera is present, so success can only come from the
  // registry.
  std::filesystem::remove(SimFile());  // no camera at all
  std::wstring model;
  ASSERT_TRUE(CameraGetModelString(model));
  EXPECT_EQ(model, L"Registry Cam");
  // The absence of the handle-check line shows that the device was never opened.
  EXPECT_EQ(Log().find("checking hCamera handle"), std::string::npos);
}

TEST_F(CameraDevice, ModelPageShortLongAndEmpty) {
  std::wstring model;
  // The default simulated camera reports the model "ZC-100".
  ASSERT_TRUE(CameraGetModelString(model));
  EXPECT_EQ(model, L"ZC-100");
  EXPECT_NE(Log().find("success model std::string = ZC-100, size = 6, modelStringData.PageLen = 6"),
            std::string::npos)
      << Log();

  // In the log, the first read returns 18 bytes while PageLen says 20, so a second read with
  // buffer_length 30 fetches the whole string.
  EditSim("model", "ZC-1000 Ultra Wide X");  // 20 bytes: needs the second read
  ASSERT_TRUE(CameraGetModelString(model));
  EXPECT_EQ(model, L"ZC-1000 Ultra Wide X");
  std::string log = Log();
  EXPECT_NE(log.find("failure model string = ZC-1000 Ultra Wide, size = 18, "
                     "modelStringData.PageLen = 20"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("buffer_length = 30"), std::string::npos);
  EXPECT_NE(log.find("model string = ZC-1000 Ultra Wide X, size = 20"), std::string::npos);

  // A page length of 0 gives an empty model, and that empty string replaces the stale value rather
  // than leaving it.
  EditSim("modelPageLength", "0");
  model = L"stale";
  ASSERT_TRUE(CameraGetModelString(model));
  EXPECT_EQ(model, L"");
}

// An empty FLDriveLetter names no device, so every operation fails and the simulated camera
// records neither a mode select nor a clock.
TEST_F(CameraDevice, AnEmptyDriveValueFailsEveryOperation) {
  SetRegistryText(L"FLDriveLetter", L"");
  cam::SCSI_ZMBUSBMODE_STD_DATA page{};
  std::wstring model;
  EXPECT_FALSE(OpenCameraDevice());
  EXPECT_FALSE(CameraGetUSBModePage(page));
  EXPECT_FALSE(CameraSetUSBMode(page));
  EXPECT_FALSE(CameraGetModelString(model));
  EXPECT_FALSE(CameraSetDateTime());
  EXPECT_FALSE(Sim().lastModeSelect.has_value());
  EXPECT_FALSE(Sim().clock.has_value());
}

TEST_F(CameraDevice, WithoutASimulatedCameraTheDriveValueNamesTheDevice) {
  ::lumen::testing_support::UnsetEnvironment("LUMEN_CAMERA_SIM");
  // Guessed from the current directory (a temporary folder), the disk is no USB camera.
  EXPECT_FALSE(OpenCameraDevice());
  const std::string guessed = Log();
#ifdef _WIN32
  // The system's disk says it is on another bus, or does not say.
  EXPECT_NE(guessed.find("attached through USB"), std::string::npos) << guessed;
#else
  EXPECT_TRUE(guessed.find("is not attached through USB") != std::string::npos ||
              guessed.find("no disk backs it") != std::string::npos)
      << guessed;
#endif
  // A path that does not exist fails the open, and the log carries the path with the system's
  // error text.
  SetRegistryText(L"FLDriveLetter", (root_ / "no-such-volume").wstring());
  EXPECT_FALSE(OpenCameraDevice());
  EXPECT_NE(Log().find("OpenCameraDevice: "), std::string::npos);
  EXPECT_NE(Log().find("no-such-volume: No such file or directory"), std::string::npos) << Log();
  // A named device gets the same check as a guessed one: one that is not attached through
  // USB is never opened, so no vendor command reaches it, and the log says why.
#ifdef _WIN32
  SetRegistryText(L"FLDriveLetter", L"\\\\.\\NUL");
  EXPECT_FALSE(OpenCameraDevice());
  EXPECT_NE(Log().find("\\\\.\\NUL does not say whether it is attached through USB"),
            std::string::npos)
      << Log();
#else
  SetRegistryText(L"FLDriveLetter", L"/dev/null");
  EXPECT_FALSE(OpenCameraDevice());
  EXPECT_NE(Log().find("/dev/null: device 1:3 is not attached through USB"), std::string::npos)
      << Log();
#endif
  // After the open fails, both the write and the read of the mode page fail too.
  cam::SCSI_ZMBUSBMODE_STD_DATA page{};
  EXPECT_FALSE(CameraSetUSBMode(page));
  EXPECT_FALSE(CameraGetUSBModePage(page));
}

}  // namespace
}  // namespace lumen::win
