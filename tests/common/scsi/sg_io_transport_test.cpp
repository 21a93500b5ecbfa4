/*
 * Checks the Linux SG_IO transport in layers: the sg_io_hdr_t built for a command, how a filled-in
 * header becomes a ScsiCommandResult, how fixed and descriptor sense data are summarised, and
 * which paths Open accepts. The only device ever spoken to is /dev/null, so no command reaches a
 * disk. The permission test forks and drops root in the child, because root ignores file modes.
 */
#include "common/scsi/sg_io_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "camera/vendor_pages.h"
#include "common/scsi/camera_transport.h"

namespace lumen::scsi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a private temporary folder that is removed with its contents on destruction. It hands back
// a filesystem path rather than a string.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lumen-sgio-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SgIoHeader, CarriesTheCommandBufferDirectionAndTimeout) {
  const auto cdb = camera::ModeSense10Cdb(0x25, 17);
  std::uint8_t data[17];
  std::uint8_t sense[kSenseBufferLength];
  const auto h = BuildSgIoHeader(cdb, data, DataDirection::kIn, camera::kWindowsCommandTimeout,
                                 sense);
  // 'S' marks the SG version 3 header layout that the ioctl expects.
  EXPECT_EQ(h.interface_id, 'S');
  EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(h.cmd_len, 10);
  // The header points at the caller's command, data and sense buffers rather than holding copies,
  // so they must outlive the ioctl.
  EXPECT_EQ(h.cmdp, cdb.data());
  EXPECT_EQ(h.dxferp, data);
  EXPECT_EQ(h.dxfer_len, 17u);
  EXPECT_EQ(h.sbp, sense);
  EXPECT_EQ(h.mx_sb_len, kSenseBufferLength);
  // SG_IO counts in milliseconds, so 6000 seconds becomes 6,000,000.
  EXPECT_EQ(h.timeout, 6000u * 1000u);  // the Windows flavour's 6000 seconds

  const auto select = camera::ModeSelect10Cdb(24);
  std::uint8_t page[24] = {};
  const auto out = BuildSgIoHeader(select, page, DataDirection::kOut, camera::kMacCommandTimeout,
                                   sense);
  EXPECT_EQ(out.dxfer_direction, SG_DXFER_TO_DEV);
  EXPECT_EQ(out.timeout, 6000u);  // the Mac flavour's 6000 milliseconds

  const std::uint8_t tur[6] = {};
  // With kNone the buffer passed in is ignored: no direction and zero length.
  const auto none = BuildSgIoHeader(tur, page, DataDirection::kNone, 1s, sense);
  EXPECT_EQ(none.dxfer_direction, SG_DXFER_NONE);
  EXPECT_EQ(none.dxfer_len, 0u);
  EXPECT_EQ(none.cmd_len, 6);
}

TEST(SgIoHeader, TimeoutIsClampedToWhatSgIoCanHold) {
  // 200 years in milliseconds is too large for 32 bits and clamps to 0xFFFFFFFF. Negative waits
  // become 0. Unlike the Windows request, 1500 ms passes through without rounding.
  EXPECT_EQ(SgIoTimeoutMs(std::chrono::hours(24 * 365 * 200)), 0xFFFFFFFFu);
  EXPECT_EQ(SgIoTimeoutMs(-5ms), 0u);
  EXPECT_EQ(SgIoTimeoutMs(1500ms), 1500u);
}

TEST(SgIoResult, SuccessNeedsEveryStatusGood) {
  std::uint8_t sense[kSenseBufferLength] = {};
  const auto fixed = FixedSense(kSenseIllegalRequest, 0x24, 0);
  std::copy(fixed.begin(), fixed.end(), sense);
  struct Case {
    const char* name;
    unsigned char status;
    unsigned short host, driver;
    unsigned char senseWritten;
    bool ok;
  } cases[] = {
      {"all good", 0, 0, 0, 0, true},
      {"check condition", kStatusCheckCondition, 0, 0, 18, false},
      {"host lost the device", 0, 0x01 /* DID_NO_CONNECT */, 0, 0, false},
      {"driver timeout", 0, 0, 0x06 /* DRIVER_TIMEOUT */, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sg_io_hdr_t h{};
    h.status = c.status;
    h.host_status = c.host;
    // A bad host or driver status fails the command even when the SCSI status itself is good.
    h.driver_status = c.driver;
    h.sbp = sense;
    h.mx_sb_len = kSenseBufferLength;
    h.sb_len_wr = c.senseWritten;
    // resid is copied into residual unchanged, whatever the outcome.
    h.resid = 3;
    const auto r = InterpretSgIoHeader(h);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.residual, 3);
    EXPECT_EQ(r.sense.size(), c.senseWritten);
    if (c.senseWritten) {
      EXPECT_EQ(SummariseSense(r.sense).key, kSenseIllegalRequest);
      EXPECT_EQ(SummariseSense(r.sense).asc, 0x24);
      EXPECT_NE(r.Describe().find("sense key = 0x5, asc = 0x24"), std::string::npos)
          << r.Describe();
    }
  }
}

TEST(SenseData, DescriptorFormatIsReadToo) {
  // In descriptor format (response code 0x72) the sense key, ASC and ASCQ sit in bytes 1 to 3, not
  // where fixed format puts them.
  const std::uint8_t descriptor[] = {0x72, 0x02, 0x3A, 0x01, 0, 0, 0, 0};
  const auto s = SummariseSense(descriptor);
  EXPECT_EQ(s.key, kSenseNotReady);
  EXPECT_EQ(s.asc, 0x3A);
  EXPECT_EQ(s.ascq, 0x01);
}

TEST(SgIoOpen, RefusesWhatIsNotADeviceNode) {
  TempDir dir;
  const auto missing = SgIoTransport::Open((dir.path() / "nothing").string());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);

  const auto file = dir.path() / "plain";
  // A regular file gives ENOTTY with a message saying it is not a device node. The check below
  // confirms Open left its contents unchanged.
  std::ofstream(file) << "not a disk";
  const auto plain = SgIoTransport::Open(file.string());
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.code(), ENOTTY);
  EXPECT_NE(plain.message().find("not a device node"), std::string::npos);
  std::string content;
  std::getline(std::ifstream(file), content);
  EXPECT_EQ(content, "not a disk");  // untouched
}

TEST(SgIoOpen, ADeviceThatSpeaksNoScsiFailsTheCommandNotTheProcess) {
  // /dev/null is a device node, so Open accepts it. The SCSI ioctl then fails with a system error,
  // and the data buffer is zeroed rather than left holding 0xEE.
  auto opened = SgIoTransport::Open("/dev/null");
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::uint8_t data[17];
  std::memset(data, 0xEE, sizeof data);
  const auto r = (*opened)->Execute(camera::ModeSense10Cdb(0x25, 17), data,
                                           DataDirection::kIn, 1s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.systemError, 0);
  for (std::uint8_t b : data) EXPECT_EQ(b, 0);  // pre-filled, never stale
}

TEST(SgIoOpen, PermissionDeniedIsReportedAsSuch) {
  TempDir dir;
  const auto node = dir.path() / "locked";
  std::ofstream(node) << "x";
  ::chmod(node.c_str(), 0);
  ::chmod(dir.path().c_str(), 0711);
  // Root ignores file modes, so the check runs in a child without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, because once the user id is dropped the group can no longer
    // be changed. Exit codes 3 to 6 name the step that failed, read back through WEXITSTATUS.
    // _exit skips gtest's and the C library's exit handlers in the child.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto opened = SgIoTransport::Open(node.string());
    if (opened.ok()) ::_exit(4);
    if (!PermissionDenied(opened)) ::_exit(5);
    // A refused open must also carry the advice text for using a real camera.
    if (opened.message().find("Using a real camera") == std::string::npos) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CameraTransport, WithoutASimulatedCameraAnEmptyPathIsNoCamera) {
  ::unsetenv(kCameraSimEnv);
  EXPECT_FALSE(SimulatedCameraFile().has_value());
  const auto none = OpenCameraTransport("");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.code(), ENODEV);
  ::setenv(kCameraSimEnv, "", 1);
  EXPECT_FALSE(SimulatedCameraFile().has_value());
  ::unsetenv(kCameraSimEnv);
}

}  // namespace
}  // namespace lumen::scsi
