#include "win/bridge/json_document.h"

#include <cmath>
#include <locale>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text/utf.h"

namespace lumen::win {
namespace {

constexpr int kIndentWidth = 4;

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level * kIndentWidth), ' '); }

void WriteString(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up are left alone: paths are UTF-8 here and must reach the page intact.
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void WriteReal(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no spelling for these; null keeps the document readable by the page.
    out += "null";
    return;
  }
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.precision(16);
  text << std::showpoint << value;
  out += text.str();
}

void WriteValue(std::string& out, const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += "{\n";
      size_t left = value.size();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Indent(out, level + 1);
        WriteString(out, it.key());
        out += " : ";
        WriteValue(out, it.value(), level + 1);
        if (--left != 0) out += ',';
        out += '\n';
      }
      Indent(out, level);
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += "[\n";
      size_t left = value.size();
      for (const auto& element : value) {
        Indent(out, level + 1);
        WriteValue(out, element, level + 1);
        if (--left != 0) out += ',';
        out += '\n';
      }
      Indent(out, level);
      out += ']';
      break;
    }
    case Json::value_t::string: WriteString(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: WriteReal(out, value.get<double>()); break;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

Json MakeErrorDocument(const std::wstring& message, int code) {
  Json inner = Json::object();
  inner["code"] = code;
  inner["message"] = text::WideToAnsi(message);
  Json outer = Json::object();
  outer["error_response"] = std::move(inner);
  return outer;
}

void SetJsonBody(RequestResponse& response, const Json& value) {
  response.body = std::make_shared<const std::string>(WriteJsonText(value));
}

RequestResponse PlainResponse(int status) {
  RequestResponse response;
  response.contentType = L"text/plain";
  response.status = status;
  return response;
}

RequestResponse JsonResponse(int status, const Json& value) {
  RequestResponse response = PlainResponse(status);
  SetJsonBody(response, value);
  return response;
}

RequestResponse ErrorResponse(int status, const std::wstring& message, int code) {
  return JsonResponse(status, MakeErrorDocument(message, code));
}

std::string WriteJsonText(const Json& value) {
  std::string out;
  WriteValue(out, value, 0);
  return out;
}

}  // namespace lumen::win
