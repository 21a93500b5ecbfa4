// The Internet shortcut file, byte for byte, and the addresses and places it refuses.
#include "win/sys/internet_shortcut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/text/utf.h"
#include "win/sys/win_error.h"

namespace lumen::win {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own that `create_directory` must newly make, named with two
// random numbers; TearDown removes it with everything in it and ignores any error, so a failed
// removal never fails the test.
class InternetShortcutFile : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("lumen-url-" + std::to_string(random()) + "-" +
                                        std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Reads the file's bytes in binary mode, so the CRLF line ends come back unchanged; a file that
  // cannot be opened reads as an empty string.
  static std::string Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
  // Goes through UTF-8 both ways: on Windows the path's wide form is converted, elsewhere its
  // narrow bytes are taken as UTF-8.
  static std::wstring Wide(const fs::path& path) { return text::Utf8ToWide(Narrow(path)); }
  static std::string Narrow(const fs::path& path) {
#ifdef _WIN32
    return text::WideToUtf8(path.wstring());
#else
    return path.string();
#endif
  }

  fs::path dir_;
};

TEST_F(InternetShortcutFile, WritesTheIniTextWithCrLfAndReplacesTheOldFile) {
  const fs::path file = dir_ / "Camera Setup.url";
  // The old file holds an extra IconIndex line; none of the expected outputs has it, so each save
  // must replace the file whole rather than merge into it.
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=http://old/\r\nIconIndex=3\r\n";
  const struct {
    std::wstring url;
    std::string bytes;
  } cases[] = {
      {L"http://127.0.0.1:8080/a?b=c&d=%20", "[InternetShortcut]\r\nURL=http://127.0.0.1:8080/a?b=c&d=%20\r\n"},
      // Stored as given: no scheme guessed, text past ASCII in UTF-8.
      {L"www.example.invalid/\u00e9\u20ac", "[InternetShortcut]\r\nURL=www.example.invalid/\xc3\xa9\xe2\x82\xac\r\n"},
      {L"x", "[InternetShortcut]\r\nURL=x\r\n"},
  };
  // Every case saves over the same file, so each one also checks that the previous case's content
  // is gone.
  for (const auto& c : cases) {
    InternetShortcut shortcut;
    ASSERT_EQ(shortcut.SetURL(c.url, 0), S_OK);
    ASSERT_EQ(shortcut.Save(Wide(file), true), S_OK);
    EXPECT_EQ(Read(file), c.bytes);
  }
}

// An empty address is refused, and so is any address holding a CR or an LF, wherever it stands.
TEST_F(InternetShortcutFile, RefusesAddressesThatWouldAddLines) {
  for (const std::wstring& url : {std::wstring(), std::wstring(L"http://a/\r\nIconFile=x"),
                                  std::wstring(L"http://a/\n"), std::wstring(L"\rhttp://a/")}) {
    InternetShortcut shortcut;
    EXPECT_EQ(shortcut.SetURL(url, 0), E_INVALIDARG);
  }
  // A refused address leaves the one set before.
  InternetShortcut shortcut;
  ASSERT_EQ(shortcut.SetURL(L"http://a/", 0), S_OK);
  EXPECT_EQ(shortcut.SetURL(L"http://b/\n", 0), E_INVALIDARG);
  // The saved file proves that the refused `SetURL` left the address set before it in place.
  ASSERT_EQ(shortcut.Save(Wide(dir_ / "a.url"), true), S_OK);
  EXPECT_EQ(Read(dir_ / "a.url"), "[InternetShortcut]\r\nURL=http://a/\r\n");
}

TEST_F(InternetShortcutFile, AMissingFolderOrNoPathIsAnError) {
  InternetShortcut shortcut;
  ASSERT_EQ(shortcut.SetURL(L"http://a/", 0), S_OK);
  // A missing parent folder gives the path-not-found code wrapped as an HRESULT, and the save
  // creates no folder on its way.
  EXPECT_EQ(shortcut.Save(Wide(dir_ / "missing" / "a.url"), true),
            HRESULT_FROM_WIN32(kErrorPathNotFound));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(shortcut.Save(L"", true), E_INVALIDARG);
}

// Wine reports a symbolic link made and makes none, so the link case is Linux's alone.
#ifndef _WIN32
TEST_F(InternetShortcutFile, ALinkOfThatNameIsReplacedNotFollowed) {
  // The link points at a real file: saving through the link's name must turn that name into a
  // regular file and leave the target's "keep" untouched.
  const fs::path target = dir_ / "target.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link.url");
  InternetShortcut shortcut;
  ASSERT_EQ(shortcut.SetURL(L"http://a/", 0), S_OK);
  ASSERT_EQ(shortcut.Save(Wide(dir_ / "link.url"), true), S_OK);
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.url"));
  EXPECT_EQ(Read(dir_ / "link.url"), "[InternetShortcut]\r\nURL=http://a/\r\n");
  EXPECT_EQ(Read(target), "keep");
}
#endif

}  // namespace
}  // namespace lumen::win
