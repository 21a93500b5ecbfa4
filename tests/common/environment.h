#pragma once
// Setting and removing an environment variable from a test, on POSIX and on Windows alike.
#include <stdlib.h>

#include <string>

namespace lumen::testing_support {

// Windows' C runtime cannot hold a variable with an empty value: setting one to "" removes it,
// which the programs read the same way (as not set).
inline void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnvironment(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace lumen::testing_support
