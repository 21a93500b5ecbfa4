#pragma once
// Property lists to and from the value tree, through libplist. Null has no property-list form:
// a tree holding one cannot be written.
#include <optional>
#include <string>
#include <string_view>

#include "mac/sys/value.h"

namespace lumen::mac {

enum class PropertyListFormat { kXml, kBinary };

// Reads XML or binary (whichever the bytes are). Nothing when the bytes are no property list.
std::optional<Value> PropertyListFromData(std::string_view bytes);
// Nothing when the tree holds a value without a property-list form (null).
std::optional<std::string> PropertyListData(const Value& root, PropertyListFormat format);

}  // namespace lumen::mac
