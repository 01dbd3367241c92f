// Reading the members of a REST request's JSON body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json_value.h"

namespace rurarezivud {

// The value of a JSON request body, parsed once for all its members; null
// for an empty body and one that is not JSON.
velmarch::json::Value parse_body(const std::string& body);

// The text member `key` of a parsed body; empty for a body that is not an
// object, a missing member and a member of another type. Callers treat empty
// text as absent.
std::string body_text(const velmarch::json::Value& body, const std::string& key);

// The texts of the array member "args" of a JSON body, an element of another
// type as empty text; none for a body that is not an object, a missing
// member and one of another type. Throws what Value::parse throws for a body
// that is not JSON.
std::vector<std::string> parse_body_args(const std::string& body);

// The number member `key` of a parsed body cut toward zero into 0..`max`; 0
// for a missing member or one of another kind.
std::uint64_t body_index(const velmarch::json::Value& body, const std::string& key, std::uint64_t max);

}  // namespace rurarezivud
