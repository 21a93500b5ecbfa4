#pragma once
// The Mac flavour's own JSON text: a writer with a fixed layout (a line feed and tabs before
// every member, " : " between key and value, arrays on one line) and a lenient reader.
#include <optional>
#include <string>
#include <string_view>

#include "mac/sys/value.h"

namespace lumen::mac {

// The text of every Mac answer: the object at level 0.
std::string JsonStringValue(const Dictionary& dictionary);
// Nothing when the text holds no well-formed object after any leading text.
std::optional<Dictionary> DictionaryWithJSONString(std::string_view text);

// The writer's steps, apart for tests and for callers that write a lone value.
std::string JsonStringValueWithIndentLevel(const Dictionary& dictionary, int level);
std::string JsonStringForValue(const Value& value, int level);
std::string JsonStringForArray(const Array& array, int level);
std::string JsonStringForString(std::string_view text);
std::string JsonIndentStringForLevel(int level);

}  // namespace lumen::mac
