// Windows' pass-through: the request block as the driver reads it, the answer as the camera code
// sees it, and opening only what is a device. No command is ever sent to a disk here: the one
// device spoken to is NUL, which takes no SCSI.
#include "common/scsi/scsi_pass_through_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "camera/vendor_pages.h"
#include "common/scsi/camera_transport.h"
#include "common/text/utf.h"
#include "tests/common/environment.h"
#include "tests/common/os/temp_dir.h"

namespace lumen::scsi {
namespace {

using namespace std::chrono_literals;

TEST(PassThroughBlock, CarriesTheCommandBufferDirectionAndTimeout) {
  const auto cdb = camera::ModeSense10Cdb(0x25, 17);
  std::uint8_t data[17];
  PassThroughBlock block;
  std::memset(&block, 0xAB, sizeof block);  // nothing left over from before
  // Reads up to 17 bytes of page 0x25. The Windows timeout constant turns into the request's value
  // in seconds, checked below.
  BuildPassThroughBlock(cdb, data, DataDirection::kIn, camera::kWindowsCommandTimeout, block);
  const SCSI_PASS_THROUGH_DIRECT& r = block.request;
  EXPECT_EQ(r.Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
  EXPECT_EQ(r.ScsiStatus, 0);
  EXPECT_EQ(r.PathId, 0);
  EXPECT_EQ(r.TargetId, 0);
  EXPECT_EQ(r.Lun, 0);
  EXPECT_EQ(r.DataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(r.CdbLength, 10);
  // The command block is copied to the front of the request's Cdb array. Every byte after it must
  // be cleared, overwriting the 0xAB fill.
  EXPECT_TRUE(std::equal(cdb.begin(), cdb.end(), r.Cdb));
  for (std::size_t i = cdb.size(); i < sizeof r.Cdb; ++i) EXPECT_EQ(r.Cdb[i], 0) << i;
  EXPECT_EQ(r.DataTransferLength, 17u);
  EXPECT_EQ(r.DataBuffer, data);
  // The sense buffer follows the structure at once, whatever this platform's size of it.
  EXPECT_EQ(r.SenseInfoLength, kSenseBufferLength);
  EXPECT_EQ(r.SenseInfoOffset, sizeof(SCSI_PASS_THROUGH_DIRECT));
  // No padding is allowed between the request and the sense buffer, so the offset given to the
  // driver lands exactly on block.sense.
  EXPECT_EQ(sizeof block, sizeof(SCSI_PASS_THROUGH_DIRECT) + kSenseBufferLength);
  // The sense buffer must also be zeroed, so no 0xAB fill is left for the driver to hand back.
  for (UCHAR b : block.sense) EXPECT_EQ(b, 0);
  EXPECT_EQ(r.TimeOutValue, 6000u);  // the Windows flavour's 6000, in the request's seconds

  const auto select = camera::ModeSelect10Cdb(24);
  std::uint8_t page[24] = {};
  // The same block is built again. Each field the first call set must be replaced, not merged.
  BuildPassThroughBlock(select, page, DataDirection::kOut, camera::kMacCommandTimeout, block);
  EXPECT_EQ(block.request.DataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(block.request.DataTransferLength, 24u);
  EXPECT_EQ(block.request.TimeOutValue, 6u);  // the Mac flavour's 6000 milliseconds

  const std::uint8_t tur[6] = {};
  // With kNone the buffer passed in is ignored: the length is 0 and the pointer is null. CdbLength
  // follows the 6-byte command.
  BuildPassThroughBlock(tur, page, DataDirection::kNone, 1s, block);
  EXPECT_EQ(block.request.DataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
  EXPECT_EQ(block.request.DataTransferLength, 0u);
  EXPECT_EQ(block.request.DataBuffer, nullptr);
  EXPECT_EQ(block.request.CdbLength, 6);
}

// Any part of a second counts as a whole second, so 1001 ms gives 2. Zero and negative waits
// become 1. Values past ULONG's range stop at its maximum: kMax * 1000 + 1 ms would round up to
// kMax + 1, so it is clamped to kMax.
TEST(PassThroughBlock, TimeoutIsWholeSecondsRoundedUpAndClamped) {
  constexpr ULONG kMax = std::numeric_limits<ULONG>::max();
  const struct {
    std::chrono::milliseconds in;
    ULONG seconds;
  } cases[] = {
      {1000ms, 1},
      {1001ms, 2},
      {1999ms, 2},
      {1ms, 1},
      {0ms, 1},   // the request takes no zero: the shortest wait it has
      {-5ms, 1},
      {std::chrono::milliseconds(static_cast<long long>(kMax) * 1000), kMax},
      {std::chrono::milliseconds(static_cast<long long>(kMax) * 1000 + 1), kMax},
      {std::chrono::milliseconds((static_cast<long long>(kMax) - 1) * 1000), kMax - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(PassThroughTimeoutSeconds(c.in), c.seconds) << c.in.count();
}

TEST(PassThroughResult, SuccessNeedsAGoodStatusAndCountsWhatMoved) {
  const auto fixed = FixedSense(kSenseIllegalRequest, 0x24, 0);
  struct Case {
    const char* name;
    UCHAR status;
    UCHAR senseWritten;
    ULONG transferred;  // as the driver leaves it
    bool ok;
    int residual;
  } cases[] = {
      {"all good", kStatusGood, 0, 17, true, 0},
      {"a short transfer", kStatusGood, 0, 12, true, 5},
      {"a length the driver never raises", kStatusGood, 0, 40, true, 0},
      {"check condition", kStatusCheckCondition, 18, 0, false, 17},
      {"busy", 0x08, 0, 0, false, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t data[17] = {};
    PassThroughBlock block;
    // The block is built as Execute would build it. The fields a driver fills in after the call
    // are then overwritten by hand.
    BuildPassThroughBlock(camera::ModeSense10Cdb(0x25, 17), data, DataDirection::kIn, 1s, block);
    block.request.ScsiStatus = c.status;
    // After the call the driver reuses SenseInfoLength for the count of sense bytes it wrote. The
    // result's sense vector must have exactly that length.
    block.request.SenseInfoLength = c.senseWritten;
    block.request.DataTransferLength = c.transferred;
    std::copy(fixed.begin(), fixed.end(), block.sense);
    // The residual is the 17 bytes expected minus the bytes moved, never below zero. So 17 - 12 =
    // 5, 17 - 0 = 17, and a reported 40 gives 0.
    const auto r = InterpretPassThroughBlock(block, sizeof data);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.scsiStatus, c.status);
    EXPECT_EQ(r.residual, c.residual);
    // Only the block is read and no system call fails here, so no system error is reported.
    EXPECT_EQ(r.systemError, 0);
    EXPECT_EQ(r.sense.size(), c.senseWritten);
    if (c.senseWritten) {
      EXPECT_EQ(SummariseSense(r.sense).key, kSenseIllegalRequest);
      EXPECT_NE(r.Describe().find("sense key = 0x5, asc = 0x24"), std::string::npos)
          << r.Describe();
    }
  }
}

TEST(PassThroughOpen, DeviceNamesAreTheDeviceNamespacesAlone) {
  const struct {
    const wchar_t* path;
    bool device;
  } cases[] = {
      {L"\\\\.\\E:", true},
      {L"\\\\.\\PhysicalDrive2", true},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000043}", true},
      {L"\\\\.\\NUL", true},
      {L"\\\\.\\E:\\", false},  // the volume's root folder
      {L"\\\\.\\E:\\DCIM", false},
      {L"\\\\?\\C:\\file", false},
      {L"\\\\.\\", false},
      {L"\\\\server\\share", false},
      {L"E:", false},
      {L"C:\\Windows", false},
      {L"\\\\.\\E:/x", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeviceName(c.path), c.device) << text::WideToUtf8(c.path);
}

TEST(PassThroughOpen, RefusesWhatIsNotADevice) {
  os::testing::TempDir dir;
  // A missing path maps to ENOENT, and the message names the path.
  const auto missing = ScsiPassThroughTransport::Open(dir / "nothing");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);
  EXPECT_NE(missing.message().find("nothing: No such file or directory"), std::string::npos)
      << missing.message();

  const std::string file = dir / "plain";
  os::testing::Spit(file, "not a disk");
  // A plain file is refused in both sharing modes with ENOTTY. It is never written to, which the
  // check after the loop confirms.
  for (const bool exclusive : {false, true}) {
    const auto plain = ScsiPassThroughTransport::Open(file, exclusive);
    EXPECT_FALSE(plain.ok());
    EXPECT_EQ(plain.code(), ENOTTY);
    EXPECT_NE(plain.message().find("not a device"), std::string::npos) << plain.message();
  }
  EXPECT_EQ(os::testing::Slurp(file), "not a disk");  // untouched
  // A folder is refused the same way.
  const auto folder = ScsiPassThroughTransport::Open(dir.path());
  EXPECT_EQ(folder.code(), ENOTTY);
}

TEST(PassThroughOpen, ADeviceThatSpeaksNoScsiFailsTheCommandNotTheProcess) {
  // NUL passes the device-name check, so it opens. The MODE SENSE then fails inside the system
  // call, and the failure comes back as a result rather than ending the process.
  auto opened = ScsiPassThroughTransport::Open("\\\\.\\NUL");
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::uint8_t data[17];
  std::memset(data, 0xEE, sizeof data);
  const auto r = (*opened)->Execute(camera::ModeSense10Cdb(0x25, 17), data, DataDirection::kIn, 1s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.systemError, 0);
  // Nothing moved, so all 17 bytes remain as the residual.
  EXPECT_EQ(r.residual, 17);
  for (std::uint8_t b : data) EXPECT_EQ(b, 0);  // pre-filled, never stale

  // A command block of a length no SCSI command has never reaches the device.
  const std::uint8_t tooLong[17] = {};
  // A 17-byte command block is refused with EINVAL before any I/O is attempted.
  const auto refused = (*opened)->Execute(tooLong, data, DataDirection::kIn, 1s);
  EXPECT_EQ(refused.systemError, EINVAL);
  // A 5-byte command block is refused in the same way.
  const std::uint8_t tooShort[5] = {};
  EXPECT_EQ((*opened)->Execute(tooShort, data, DataDirection::kIn, 1s).systemError, EINVAL);
}

TEST(CameraTransport, WithoutASimulatedCameraAnEmptyPathIsNoCamera) {
  // Clearing the variable means an empty path cannot select the simulated camera; an empty path
  // then gives ENODEV.
  testing_support::UnsetEnvironment(kCameraSimEnv);
  EXPECT_FALSE(SimulatedCameraFile().has_value());
  const auto none = OpenCameraTransport("");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.code(), ENODEV);
  // A device name reaches the pass-through.
  const auto nul = OpenCameraTransport("\\\\.\\NUL");
  EXPECT_TRUE(nul.ok()) << nul.message();
}

TEST(CameraTransport, TheSimulatedCamerasNameIsReadAsUnicode) {
  // A name beyond the ANSI code page, as a user's folder may have.
  const std::string name = "C:\\Users\\J\xC3\xB6rg \xE2\x9C\x93\\camera.json";
  // The value is stored through the wide environment API. SimulatedCameraFile must read it back as
  // UTF-8, with the non-ANSI characters intact.
  ASSERT_EQ(::_wputenv_s(text::Utf8ToWide(kCameraSimEnv).c_str(), text::Utf8ToWide(name).c_str()),
            0);
  EXPECT_EQ(SimulatedCameraFile(), name);
  testing_support::UnsetEnvironment(kCameraSimEnv);
  EXPECT_FALSE(SimulatedCameraFile().has_value());
}

}  // namespace
}  // namespace lumen::scsi
