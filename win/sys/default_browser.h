#pragma once
// Opening a web address in the desktop's default web browser, as a new window of the platform's
// browser does: the address leaves this program for the browser the user has chosen.
#include <functional>
#include <string>

namespace lumen::win {

// Whether `url` is an http or https address (the scheme in any letter case), the only ones
// that go to the browser.
bool IsWebAddress(const std::string& url);

// Hands `url` to the default handler of its scheme (x-scheme-handler/http or .../https) and
// returns at once; nothing waits for the browser. Returns false, starting nothing, when `url` is
// not a web address. Otherwise `done`, when given, runs later on the calling thread's main
// context (which must be iterated) with an empty text on success or the reason for failure.
bool OpenInDefaultBrowser(const std::string& url, std::function<void(const std::string& error)> done = {});

}  // namespace lumen::win
