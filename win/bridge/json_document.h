#pragma once
// The JSON documents every Windows handler answers with, and their exact text form.
// Only the declarations: what builds a document includes <nlohmann/json.hpp> itself, so that
// a handler that only answers errors does not compile the whole library.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "win/bridge/request_response.h"

namespace lumen::win {

using Json = nlohmann::ordered_json;

// {"error_response": {"code": code, "message": message}}
Json MakeErrorDocument(const std::wstring& message, int code);
// Serialises `value` (WriteJsonText) into a fresh body stream on `response`.
void SetJsonBody(RequestResponse& response, const Json& value);
// The answers every handler gives: "text/plain" (as the pages expect, whatever the body), with
// `value`, or the error document, as the body.
RequestResponse JsonResponse(int status, const Json& value);
RequestResponse ErrorResponse(int status, const std::wstring& message, int code = 0);
// "text/plain" and no body yet; left without one, the request goes on to the network.
RequestResponse PlainResponse(int status);
// Four-space indentation, " : " between name and value, \u00XX for control bytes, no trailing
// newline, reals with sixteen significant digits.
std::string WriteJsonText(const Json& value);

}  // namespace lumen::win
