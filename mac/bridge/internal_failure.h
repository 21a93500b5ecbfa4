#pragma once
// An internal failure: a missing argument, a wrong method, a value that cannot be added. It
// travels as an exception up to the URL protocol, which turns it into a failed load (500); the
// page never sees its text.
#include <stdexcept>
#include <string>

namespace lumen::mac {

class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's parameter assertion: raises with the condition's text when it does not hold.
inline void Require(bool condition, const char* text) {
  if (!condition) throw InternalFailure(text);
}

}  // namespace lumen::mac
