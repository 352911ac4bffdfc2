#pragma once

#include <nlohmann/json.hpp>

namespace oxlet {

// JSON that keeps keys in insertion order: results and event payloads list
// their keys in a fixed order.
using Json = nlohmann::ordered_json;

}  // namespace oxlet
