// Downloads from a real HTTP server on loopback into a fresh folder: a whole body takes the
// target's name, and a failed, refused or stopped transfer (an error page included) leaves
// nothing beside the target and the target as it was.
#include "win/sys/url_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/handlers/loopback_http_server.h"

#ifdef _WIN32
// After our header, whose COM names the system's macros then stand for with the same values.
#include <windows.h>
#include <wininet.h>
#endif

namespace lumen::win {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::Reply;

// Records what the transfer reports; keeps the binding so that another thread can stop it.
class Recorder final : public IBindStatusCallback {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBindStatusCallback)) {
      *object = static_cast<IBindStatusCallback*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }  // lives on the test's stack
  ULONG Release() override { return 1; }

  HRESULT OnStartBinding(DWORD, IBinding* binding) override {
    std::lock_guard lock(mutex_);
    ++starts;
    binding_ = binding;
    if (binding_) binding_->AddRef();
    return S_OK;
  }
  HRESULT GetPriority(long*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  HRESULT OnProgress(std::uint32_t progress, std::uint32_t, std::uint32_t code,
                     const wchar_t*) override {
    std::lock_guard lock(mutex_);
    codes.push_back(code);
    if (code == BINDSTATUS_ENDDOWNLOADDATA) {
      endedWithFile = fs::exists(target);
      endProgress = progress;
    }
    return code == stopAt ? E_ABORT : S_OK;
  }
  HRESULT OnStopBinding(HRESULT hr, const wchar_t*) override {
    std::lock_guard lock(mutex_);
    ++stops;
    stopResult = hr;
    if (binding_) {
      DWORD result = 0;
      binding_->GetBindResult(nullptr, &result, nullptr, nullptr);
      bindResult = static_cast<HRESULT>(result);
      binding_->Release();
      binding_ = nullptr;
    }
    return S_OK;
  }
  HRESULT GetBindInfo(DWORD*, void*) override { return E_NOTIMPL; }
  HRESULT OnDataAvailable(DWORD, DWORD, void*, void*) override { return E_NOTIMPL; }
  HRESULT OnObjectAvailable(const IID&, IUnknown*) override { return E_NOTIMPL; }

  // Stops the transfer from this thread; false when it has no binding (yet, or any more).
  bool Abort() {
    IBinding* binding = nullptr;
    {
      std::lock_guard lock(mutex_);
      binding = binding_;
      if (binding) binding->AddRef();
    }
    if (!binding) return false;
    EXPECT_EQ(binding->Abort(), S_OK);
    binding->Release();
    return true;
  }

  fs::path target;
  std::uint32_t stopAt = 0;  // the status code whose report is answered E_ABORT
  std::mutex mutex_;
  IBinding* binding_ = nullptr;
  std::vector<std::uint32_t> codes;
  int starts = 0, stops = 0;
  HRESULT stopResult = S_FALSE, bindResult = S_FALSE;
  bool endedWithFile = false;
  std::uint32_t endProgress = 0;
};

class UrlDownload : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("urldownload." + std::to_string(random()));
      if (fs::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
    target_ = dir_ / "setup.exe";
    recorder_.target = target_;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  HRESULT Download(const std::string& url) {
    return URLDownloadToFileW(nullptr, text::Utf8ToWide(url).c_str(), target_.wstring().c_str(),
                              0, &recorder_);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  std::string Content() const {
    std::ifstream file(target_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  void Earlier() { std::ofstream(target_, std::ios::binary) << "earlier"; }
  // After a failure: the earlier file as it was and nothing beside it.
  void ExpectOnlyTheEarlierFile(const std::string& what) {
    EXPECT_EQ(Names(), std::vector<std::string>{"setup.exe"}) << what;
    EXPECT_EQ(Content(), "earlier") << what;
  }

  fs::path dir_, target_;
  Recorder recorder_;
};

TEST_F(UrlDownload, AWholeBodyTakesTheTargetsNameAndIsReportedOnce) {
  LoopbackHttpServer server;
  const std::string big(300 * 1024, 'b');
  server.Set("/plain", Reply{200, "hello"});
  server.Set("/unsized", Reply{200, big, false});
  server.Set("/empty", Reply{200, ""});
  Reply moved{302, "elsewhere"};
  moved.location = server.Url("/plain");
  server.Set("/moved", moved);
  const struct {
    const char* path;
    std::string body;
  } cases[] = {{"/plain", "hello"}, {"/unsized", big}, {"/empty", ""}, {"/moved", "hello"}};
  for (const auto& c : cases) {
    Earlier();
    recorder_.codes.clear();
    EXPECT_EQ(Download(server.Url(c.path)), S_OK) << c.path;
    EXPECT_EQ(Content(), c.body) << c.path;
    EXPECT_EQ(Names(), std::vector<std::string>{"setup.exe"}) << c.path;
    EXPECT_EQ(recorder_.stopResult, S_OK) << c.path;
    EXPECT_EQ(recorder_.bindResult, S_OK) << c.path;
    // The end of the data is told once, with the file already under its name.
    std::size_t ends = 0;
    for (std::uint32_t code : recorder_.codes) ends += code == BINDSTATUS_ENDDOWNLOADDATA;
    EXPECT_EQ(ends, 1u) << c.path;
    EXPECT_TRUE(recorder_.endedWithFile) << c.path;
    EXPECT_EQ(recorder_.endProgress, c.body.size()) << c.path;
  }
  EXPECT_EQ(recorder_.starts, 4);
  EXPECT_EQ(recorder_.stops, 4);
}

// Each download asks the server: a file that changed there is fetched anew, not served again
// from an earlier transfer.
TEST_F(UrlDownload, ASecondDownloadOfTheSameUrlGetsTheServersCurrentFile) {
  LoopbackHttpServer server;
  server.Set("/setup.exe", Reply{200, "version one"});
  ASSERT_EQ(Download(server.Url("/setup.exe")), S_OK);
  EXPECT_EQ(Content(), "version one");
  server.Set("/setup.exe", Reply{200, "version two"});
  ASSERT_EQ(Download(server.Url("/setup.exe")), S_OK);
  EXPECT_EQ(Content(), "version two");
  EXPECT_EQ(server.Requests().size(), 2u);
#ifdef _WIN32
  // Nor is a copy of it left in the user's Internet cache, of a file or of an error page.
  server.Set("/gone", Reply{404, "error page"});
  EXPECT_EQ(Download(server.Url("/gone")), INET_E_OBJECT_NOT_FOUND);
  for (const char* path : {"/setup.exe", "/gone"}) {
    ::DWORD size = 0;
    EXPECT_FALSE(::GetUrlCacheEntryInfoW(text::Utf8ToWide(server.Url(path)).c_str(), nullptr, &size))
        << path;
    EXPECT_EQ(::GetLastError(), static_cast<::DWORD>(ERROR_FILE_NOT_FOUND)) << path;
  }
#endif
}

// The server's error page is no download: the transfer fails by the status, and the page is
// not saved.
TEST_F(UrlDownload, AnErrorStatusFailsAndLeavesNoFile) {
  LoopbackHttpServer server;
  const struct {
    int status;
    HRESULT hr;
  } cases[] = {
      {404, INET_E_OBJECT_NOT_FOUND}, {410, INET_E_OBJECT_NOT_FOUND},
      {403, E_ACCESSDENIED},          {500, INET_E_DOWNLOAD_FAILURE},
      {400, INET_E_DOWNLOAD_FAILURE},
  };
  for (const auto& c : cases) {
    const std::string path = "/status" + std::to_string(c.status);
    server.Set(path, Reply{c.status, "<html>error page</html>"});
    Earlier();
    EXPECT_EQ(Download(server.Url(path)), c.hr) << c.status;
    EXPECT_EQ(recorder_.stopResult, c.hr) << c.status;
    EXPECT_EQ(recorder_.bindResult, c.hr) << c.status;
    ExpectOnlyTheEarlierFile(path);
  }
}

TEST_F(UrlDownload, ACutOffBodyFailsAndLeavesNoFile) {
  LoopbackHttpServer server;
  Reply cut{200, std::string(64 * 1024, 'c')};
  cut.stallAfter = 1000;
  cut.resetAtStall = true;
  server.Set("/cut", cut);
  Earlier();
  EXPECT_TRUE(FAILED(Download(server.Url("/cut"))));
  EXPECT_TRUE(FAILED(recorder_.stopResult));
  ExpectOnlyTheEarlierFile("/cut");
}

// Another thread stops a transfer that waits on the server: it ends at once, as aborted.
TEST_F(UrlDownload, AbortFromAnotherThreadStopsAStalledTransfer) {
  LoopbackHttpServer server;
  Reply stalled{200, std::string(64 * 1024, 's')};
  stalled.stallAfter = 1000;
  server.Set("/stalled", stalled);
  Earlier();
  std::atomic<bool> aborted{false};
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !aborted; ++i) {
      if (server.Stalled() > 0 && recorder_.Abort()) aborted = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = Download(server.Url("/stalled"));
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_EQ(recorder_.bindResult, E_ABORT);
  // Well before the server would have let the body go.
  EXPECT_LT(took, std::chrono::seconds(30));
  ExpectOnlyTheEarlierFile("/stalled");
}

// A callback that answers E_ABORT stops the transfer; at the very end, it takes the file away.
TEST_F(UrlDownload, AProgressReportAnsweredWithAbortStopsTheTransfer) {
  LoopbackHttpServer server;
  server.Set("/file", Reply{200, "whole"});
  Earlier();
  recorder_.stopAt = BINDSTATUS_ENDDOWNLOADDATA;
  EXPECT_EQ(Download(server.Url("/file")), E_ABORT);
  EXPECT_EQ(recorder_.stopResult, E_ABORT);
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(UrlDownload, OnlyHttpIsFetchedAndOnlyIntoAFolderThatIsThere) {
  LoopbackHttpServer server;
  server.Set("/file", Reply{200, "whole"});
  const std::string rest = "//127.0.0.1:" + std::to_string(server.port()) + "/file";
  // A local file that could be copied, were file URLs fetched.
  std::ofstream(dir_ / "source.txt") << "local";
  const std::string source = fs::path(dir_ / "source.txt").generic_string();
  const std::string local = (source.front() == '/' ? "file://" : "file:///") + source;
  for (const std::string& url : {"ftp:" + rest, "gopher:" + rest, local}) {
    Earlier();
    EXPECT_EQ(Download(url), INET_E_UNKNOWN_PROTOCOL) << url;
    EXPECT_EQ(Content(), "earlier") << url;
  }
  fs::remove(dir_ / "source.txt");
  ExpectOnlyTheEarlierFile("other schemes");
  EXPECT_TRUE(server.Requests().empty());
  Earlier();
  EXPECT_EQ(Download("HTTP:" + rest), S_OK);  // the scheme in any case
  EXPECT_EQ(Content(), "whole");

  const std::wstring url = text::Utf8ToWide(server.Url("/file"));
  EXPECT_EQ(URLDownloadToFileW(nullptr, url.c_str(), (dir_ / "missing" / "x").wstring().c_str(), 0,
                               nullptr),
            HRESULT_FROM_WIN32(3));  // ERROR_PATH_NOT_FOUND
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(URLDownloadToFileW(nullptr, url.c_str(), (dir_ / "folder").wstring().c_str(), 0, nullptr),
            E_ACCESSDENIED);
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(UrlDownload, ARefusedConnectionFailsAndLeavesNoFile) {
  // A port held bound but not listening refuses connections, and no other test (running at the
  // same time) can start a server on it meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io);
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  held.open(loopback.protocol());
  held.bind(loopback);
  const int port = held.local_endpoint().port();
  Earlier();
  const HRESULT hr = Download("http://127.0.0.1:" + std::to_string(port) + "/file");
#ifdef _WIN32
  // The system's own code for it: Wine gives INET_E_DOWNLOAD_FAILURE.
  EXPECT_TRUE(hr == INET_E_CANNOT_CONNECT || hr == INET_E_DOWNLOAD_FAILURE) << std::hex << hr;
#else
  EXPECT_EQ(hr, INET_E_CANNOT_CONNECT);
#endif
  ExpectOnlyTheEarlierFile("refused");
}

}  // namespace
}  // namespace lumen::win
