#pragma once
// A program that serves until it is asked to end: on POSIX systems SIGINT or SIGTERM, on Windows
// the console's Ctrl+C, Ctrl+Break, close and log-off/shutdown events.
namespace lumen::os {

class StopRequest {
 public:
  StopRequest();
  // Puts back what was there before.
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Starts listening; false when the platform refused (nothing is listening then).
  bool Install();
  // Returns once a request to end has come (at once if one came since Install).
  void Wait();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lumen::os
