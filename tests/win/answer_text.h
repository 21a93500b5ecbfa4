#pragma once
// What the route tests compare answers and files against.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumen::win::testing_support {

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error document's exact text, as the bridge writes it.
inline std::string Error(const std::string& message, int code = 0) {
  return "{\n    \"error_response\" : {\n        \"code\" : " + std::to_string(code) +
         ",\n        \"message\" : \"" + message + "\"\n    }\n}";
}

}  // namespace lumen::win::testing_support
