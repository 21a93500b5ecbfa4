/*
 * Drives the camsim tool as a child process against a JSON camera state file in a fresh temporary
 * folder, checking exit codes, printed JSON and the file's bytes. Run spawns CAMSIM_PATH with the
 * given arguments, waits for it, and reads stdout and stderr back from files in that folder; Show
 * runs show and parses its output. Some tests open the same file in this process through
 * SimulatedCamera or UnmountSimCamera, so the tool must show state another process wrote. Status 0
 * is success, 1 a missing camera file, and 2 bad usage.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "camera/vendor_pages.h"
#include "common/scsi/simulated_camera.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// status stays -1 when the spawn fails or the child does not exit normally.
struct Ran {
  int status = -1;
  std::string out, err;
};

class CamsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumen-camsim-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why a mutable string buffer is passed.
    dir_ = ::mkdtemp(tmpl.data());
    file_ = (dir_ / "cam.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // args is taken by value so the program path can be put first without touching the caller's
  // vector.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), CAMSIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are truncated on each run, so out and err hold only this run's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Ran ran;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ran.out = Slurp(out);
    ran.err = Slurp(err);
    return ran;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Json Show() {
    const Ran shown = Run({"show", file_});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // With exceptions off, bad output yields a discarded value instead of throwing, so a failed
    // show surfaces as mismatched fields.
    return Json::parse(shown.out, nullptr, false);
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(CamsimTest, CreateThenShowPrintsTheState) {
  ASSERT_EQ(Run({"create", file_}).status, 0);
  const Json state = Show();
  EXPECT_EQ(state["model"], "ZC-100");
  EXPECT_EQ(state["modePage"], "000f000000000000250704000000000003");
  EXPECT_TRUE(state["lastModeSelect"].is_null());
  EXPECT_TRUE(state["clock"].is_null());
  EXPECT_EQ(state["mounted"], true);
  EXPECT_EQ(state["ejected"], false);
}

TEST_F(CamsimTest, CreateOptionsAndReplacement) {
  ASSERT_EQ(Run({"set", file_, "failSense", "true"}).status, 1);  // no camera yet
  const Ran made = Run({"create", file_, "--model", "ZC-9 Pro", "--mode",
                        "000F000000000000250785010000003C00", "--caps", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  Json state = Show();
  EXPECT_EQ(state["model"], "ZC-9 Pro");
  // The page comes back in lowercase hex, with its final byte set from --caps (7 here).
  EXPECT_EQ(state["modePage"], "000f000000000000250785010000003c07");

  ASSERT_EQ(Run({"set", file_, "failSense", "true"}).status, 0);
  EXPECT_EQ(Show()["failSense"], true);
  // Creating over an existing file resets every field to its default, so failSense is false again.
  ASSERT_EQ(Run({"create", file_}).status, 0);
  state = Show();
  EXPECT_EQ(state["failSense"], false);
  EXPECT_EQ(state["model"], "ZC-100");
}

TEST_F(CamsimTest, BadUsageChangesNothing) {
  ASSERT_EQ(Run({"create", file_}).status, 0);
  const std::string before = Slurp(file_);
  const std::vector<std::vector<std::string>> bad = {
      {"set", file_, "failSense", "maybe"},
      {"set", file_, "nosuch", "1"},
      {"set", file_, "caps"},
      {"create", file_, "--mode", "1234"},
      {"create", file_, "--caps", "300"},
      {"create", file_, "--colour", "red"},
      {"frobnicate"},
      {},
  };
  for (const auto& args : bad) {
    const Ran ran = Run(args);
    EXPECT_EQ(ran.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(ran.err.empty());
  }
  EXPECT_EQ(Slurp(file_), before);
  // A missing file is not a usage error, so it exits 1.
  EXPECT_EQ(Run({"show", (dir_ / "absent.json").string()}).status, 1);
}

TEST_F(CamsimTest, ShowsWhatAnotherProcessSentTheCamera) {
  ASSERT_EQ(Run({"create", file_}).status, 0);
  auto opened = lumen::scsi::SimulatedCamera::Open(file_);
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto page = lumen::camera::BuildUsbModePage(false, false, true, false, true, 0);
  auto bytes = lumen::camera::AsBytes(page);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  // The mode select is sent from this process; the child run by Show must then report both the
  // page it received and the page now in effect.
  ASSERT_TRUE((*opened)
                  ->Execute(lumen::camera::ModeSelect10Cdb(17), data,
                            lumen::scsi::DataDirection::kOut, std::chrono::seconds(1))
                  .ok);
  const Json state = Show();
  EXPECT_EQ(state["lastModeSelect"], "0000000000000000250782000000000000");
  EXPECT_EQ(state["modePage"], "000f000000000000250782000000000003");
}

TEST_F(CamsimTest, ShowsAnUnmountAndRefusesOneWhileBusy) {
  ASSERT_EQ(Run({"create", file_}).status, 0);
  ASSERT_EQ(Run({"set", file_, "refuseUnmount", "true"}).status, 0);
  // While refuseUnmount is set, unmounting fails with EBUSY and the camera stays mounted.
  EXPECT_EQ(lumen::scsi::UnmountSimCamera(file_).code(), EBUSY);
  EXPECT_EQ(Show()["mounted"], true);
  ASSERT_EQ(Run({"set", file_, "refuseUnmount", "false"}).status, 0);
  EXPECT_TRUE(lumen::scsi::UnmountSimCamera(file_).ok());
  EXPECT_EQ(Show()["mounted"], false);
  // Unmounting an already unmounted camera still succeeds; only a missing file gives ENODEV.
  EXPECT_TRUE(lumen::scsi::UnmountSimCamera(file_).ok());  // already unmounted
  EXPECT_EQ(lumen::scsi::UnmountSimCamera((dir_ / "absent.json").string()).code(), ENODEV);
}

TEST_F(CamsimTest, HelpAndVersion) {
  const Ran help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("camsim create FILE"), std::string::npos);
  const Ran version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("camsim ") + LUMEN_VERSION + "\n");
}

}  // namespace
