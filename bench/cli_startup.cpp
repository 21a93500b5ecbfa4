// What a command-line start costs, side by side in one run: the CPU time of `lumenwin reg query`,
// `lumenmac defaults read`, `lumenwin --version` and `--help`, and the time from starting
// `lumenwin --headless` to its LUMEN_PROXY line, each against `camsim --version` (a program that
// loads next to nothing). Rounds interleave the commands, so a busy machine slows them alike;
// the figures are medians and their ratios to the reference.
//   lumen_bench_cli_startup LUMENWIN LUMENMAC CAMSIM [ROUNDS=30]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs `argv` to its end with output discarded; the child's user + system CPU time in ms.
double CpuOfRun(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "%s did not run\n", argv[0].c_str());
    std::exit(1);
  }
  return Ms(usage.ru_utime) + Ms(usage.ru_stime);
}

// Wall time in ms from starting `argv` to the end of the first line on its standard output;
// the program is then stopped with SIGTERM and waited for.
double MsToFirstLine(const std::vector<std::string>& argv, const std::string& expectPrefix) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string line;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(pipeFds[0]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (line.rfind(expectPrefix, 0) != 0) {
    std::fprintf(stderr, "%s printed '%s' first\n", argv[0].c_str(), line.c_str());
    std::exit(1);
  }
  return ms;
}

double WallOfRun(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  CpuOfRun(argv);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LUMENWIN LUMENMAC CAMSIM [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string lumenwin = argv[1], lumenmac = argv[2], camsim = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 30;

  // A private home, so that the commands read small stores of their own and touch nothing real.
  char scratch[] = "/tmp/lumen-cli-bench-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  const std::string root = scratch;
  for (const char* sub : {"/config", "/machine", "/run", "/tmp", "/home"})
    std::filesystem::create_directories(root + sub);
  ::chmod((root + "/run").c_str(), 0700);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("LUMEN_MACHINE_REGISTRY", (root + "/machine").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  CpuOfRun({lumenwin, "reg", "add", "HKCU\\Software\\Zemba", "/v", "Setting", "/t", "REG_SZ", "/d", "42", "/f"});
  CpuOfRun({lumenmac, "defaults", "write", "Setting", "42"});

  struct Row {
    const char* name;
    std::vector<double> samples;
  };
  std::map<std::string, Row> cpu;
  const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"camsim --version (reference)", {camsim, "--version"}},
      {"lumenwin reg query", {lumenwin, "reg", "query", "HKCU\\Software\\Zemba"}},
      {"lumenmac defaults read", {lumenmac, "defaults", "read"}},
      {"lumenwin --version", {lumenwin, "--version"}},
      {"lumenwin --help", {lumenwin, "--help"}},
  };
  std::vector<double> referenceWall, headlessLine;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, args] : commands) cpu[name].samples.push_back(CpuOfRun(args));
    referenceWall.push_back(WallOfRun({camsim, "--version"}));
    headlessLine.push_back(MsToFirstLine({lumenwin, "--headless"}, "LUMEN_PROXY="));
  }
  std::filesystem::remove_all(root);

  const double reference = Median(cpu[commands[0].first].samples);
  std::printf("CPU time per run, median of %d (ratio to camsim --version; target <= 2.00)\n", rounds);
  for (const auto& [name, args] : commands) {
    const double m = Median(cpu[name].samples);
    std::printf("  %-30s %7.2f ms  %5.2f\n", name, m, m / reference);
  }
  const double wall = Median(referenceWall), line = Median(headlessLine);
  std::printf("Wall time, median of %d\n", rounds);
  std::printf("  %-30s %7.2f ms\n", "camsim --version (reference)", wall);
  std::printf("  %-30s %7.2f ms  %5.2f\n", "lumenwin --headless: 1st line", line, line / wall);
  return 0;
}
