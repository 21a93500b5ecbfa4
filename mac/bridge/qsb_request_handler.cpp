/*
 * Gives request handlers their routing order (longest path first, then by path text) and a
 * readable log name built from the object's dynamic type and address.
 */
#include "mac/bridge/qsb_request_handler.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include <cxxabi.h>

namespace lumen::mac {

int QSBRequestHandlerBase::compareToHandler(const QSBRequestHandling& other) const {
  const std::string& mine = path();
  const std::string& theirs = other.path();
  // Longer paths first, so that first-match prefix routing picks the longest prefix.
  if (mine.size() > theirs.size()) return -1;
  if (mine.size() < theirs.size()) return 1;
  // Equal lengths fall back to byte order, so "/ab" sorts before "/ac", and only identical paths
  // compare 0.
  int c = mine.compare(theirs);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string QSBRequestHandlerBase::description() const {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(*this).name();
  std::free(demangled);
  // Namespace qualifiers are cut, so a demangled "lumen::mac::FooHandler" becomes "FooHandler";
  // when demangling fails, the mangled name is used instead.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + name + ": " + address + ">";
}

std::string QSBRequestHandlerBase::debugDescription() const {
  return description() + " path: " + path();
}

}  // namespace lumen::mac
