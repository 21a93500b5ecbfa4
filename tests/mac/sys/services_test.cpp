/*
 * Exercises three system services. The notification center calls matching observers synchronously
 * on the posting thread, filters them by name and optional sender, and allows an observer to
 * remove itself during delivery. The task runners report an exit status or signal number, refuse
 * bare names or find them depending on the runner, and keep the test's descriptors out of the
 * child. The system info helpers map machine names, kernel release strings and locale names to the
 * numbers and country codes they report.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mac/sys/notification_center.h"
#include "mac/sys/system_info.h"
#include "mac/sys/task.h"

namespace lumen::mac {
namespace {

TEST(NotificationCenter, DeliversSynchronouslyOnThePostingThreadToMatchingObservers) {
  NotificationCenter center;
  int sender_a = 0, sender_b = 0;
  std::vector<std::string> seen;
  std::thread::id observer_thread;
  // A nullptr sender observes this name from any sender, while the next observer only hears posts
  // from &sender_a.
  auto any = center.AddObserver("com.zemba.FerrolinkUSBModeChange", nullptr, [&](const Notification& n) {
    observer_thread = std::this_thread::get_id();
    seen.push_back("any:" + std::to_string(n.user_info.Find("autowakeDelay")->AsInteger()));
  });
  center.AddObserver("com.zemba.FerrolinkUSBModeChange", &sender_a, [&](const Notification&) { seen.push_back("a"); });
  center.AddObserver("other", nullptr, [&](const Notification&) { seen.push_back("other"); });

  std::thread poster([&] {
    // Posted from sender_b, so only the any-sender observer fires.
    center.Post({"com.zemba.FerrolinkUSBModeChange", &sender_b, Dictionary{{"autowakeDelay", 600}}});
    // Delivered before Post returned.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(observer_thread, std::this_thread::get_id());
  });
  poster.join();
  center.Post({"com.zemba.FerrolinkUSBModeChange", &sender_a, Dictionary{{"autowakeDelay", 1}}});
  // For the post from sender_a, both observers run, in the order they were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"any:600", "any:1", "a"}));

  center.RemoveObserver(any);
  center.Post({"com.zemba.FerrolinkUSBModeChange", &sender_a, {}});
  EXPECT_EQ(seen.back(), "a");
  EXPECT_EQ(seen.size(), 4u);
}

TEST(NotificationCenter, ObserverMayPostAndRemoveItself) {
  NotificationCenter center;
  int calls = 0;
  NotificationCenter::Token self = 0;
  // The lambda reads self by reference, so it sees the token assigned here. The Post inside the
  // callback finds no observer and cannot recurse.
  self = center.AddObserver("n", nullptr, [&](const Notification&) {
    ++calls;
    center.RemoveObserver(self);
    center.Post({"n", nullptr, {}});  // no observer left: no recursion
  });
  center.Post({"n", nullptr, {}});
  EXPECT_EQ(calls, 1);
}

TEST(Task, AnswersExitStatusOrSignalAndPassesNoDescriptors) {
  EXPECT_EQ(RunTaskAndWait("/bin/sh", {"-c", "exit 7"}).status, 7);
  // A child killed by a signal reports the signal number, 15 for TERM, as its status.
  EXPECT_EQ(RunTaskAndWait("/bin/sh", {"-c", "kill -TERM $$"}).status, 15);
  TaskResult missing = RunTaskAndWait("/no/such/tool", {});
  EXPECT_FALSE(missing.launched);
  EXPECT_NE(missing.error.find("/no/such/tool"), std::string::npos);
  EXPECT_FALSE(RunTaskAndWait("", {}).launched);
  EXPECT_FALSE(RunTaskAndWait("true", {}).launched) << "a bare name is not looked up in PATH";

  // A descriptor of ours (say, a listening socket) must not leak into the child.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // pipe() sets no close-on-exec flag, so an exit status of 1 shows that the runner itself closed
  // the descriptor in the child.
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(RunTaskAndWait("/bin/sh", {"-c", probe}).status, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(Task, BoundedRunLeavesALongRunningProgramRunning) {
  // Unlike RunTaskAndWait, this runner is given bare program names and still launches them.
  BoundedResult quick = RunProgramBounded("sh", {"-c", "exit 4"}, std::chrono::seconds(10));
  ASSERT_TRUE(quick.launched);
  EXPECT_EQ(quick.status, 4);
  BoundedResult slow = RunProgramBounded("sleep", {"1"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.launched);
  // When the time limit passes first, the run counts as launched but has no status.
  EXPECT_FALSE(slow.status.has_value());
  EXPECT_FALSE(RunProgramBounded("no-such-opener-program", {}, std::chrono::seconds(1)).launched);
}

TEST(SystemInfo, MachineAndReleaseMappings) {
  const std::pair<const char*, std::int32_t> machines[] = {
      {"x86_64", kGestaltIntel}, {"i686", kGestaltIntel},   {"ppc64le", kGestaltPowerPC},
      {"ppc", kGestaltPowerPC},  {"aarch64", kGestaltArm},  {"riscv64", 0},
  };
  for (const auto& [m, family] : machines) EXPECT_EQ(ArchitectureFamily(m), family) << m;

  struct Release {
    const char* text;
    bool ok;
    std::int32_t major, minor, bugfix;
  } releases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0}, {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
      {"6.8", true, 6, 8, 0},            {"4.19-rc3", true, 4, 19, 0},
      {"10", true, 10, 0, 0},            {"v6.1", false, 0, 0, 0},
  };
  for (const auto& r : releases) {
    // Preset to -1 so a part the parser failed to write would show. Missing minor or bugfix parts
    // come back as 0, extra parts are ignored, and a leading "v" fails.
    std::int32_t n[3] = {-1, -1, -1};
    EXPECT_EQ(ReleaseNumbers(r.text, n), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(n[0], r.major) << r.text;
      EXPECT_EQ(n[1], r.minor) << r.text;
      EXPECT_EQ(n[2], r.bugfix) << r.text;
    }
  }
  std::int32_t value = 0;
  EXPECT_EQ(Gestalt(FourCharCode("sys1"), &value), kNoErr);
  // "zzzz" is not a known selector and gets the undefined-selector error.
  EXPECT_EQ(Gestalt(FourCharCode("zzzz"), &value), kGestaltUndefSelectorErr);
}

TEST(SystemInfo, CountryOfTheLocale) {
  // The country is the part after "_", stopping at "." or "@", and a numeric region such as 419 is
  // kept. A locale with no part after "_" gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"de_DE.UTF-8", "DE"}, {"sr_RS@latin", "RS"}, {"es_419", "419"}, {"C", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"en", std::nullopt}, {"en_", std::nullopt}, {"POSIX", std::nullopt},
  };
  for (const auto& [locale, country] : cases) EXPECT_EQ(CountryCodeOfLocale(locale), country) << locale;
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("LC_MESSAGES", "", 1);
  setenv("LC_ALL", "pt_BR", 1);
  // LC_ALL wins over LANG, and an empty LC_MESSAGES is passed over. Once LC_ALL is gone, LANG
  // decides.
  EXPECT_EQ(CurrentLocaleCountryCode(), "BR");
  unsetenv("LC_ALL");
  EXPECT_EQ(CurrentLocaleCountryCode(), "FR");
}

}  // namespace
}  // namespace lumen::mac
