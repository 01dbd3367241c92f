// Reading the JSON body of a REST request.
#pragma once

#include <string>

namespace rurarezivud {

// The text member `key` of a JSON object body; empty for a missing member,
// one of another type, and a body that is not JSON.
std::string parse_body_field(const std::string& body, const std::string& key);

}  // namespace rurarezivud
