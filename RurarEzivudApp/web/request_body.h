// Reading one text member out of a REST request's JSON body.
#pragma once

#include <string>

namespace rurarezivud {

// The text member `key` of a JSON object body; empty for an empty body, a
// body that is not JSON or not an object, a missing member and a member of
// another type. Callers treat empty text as absent.
std::string parse_body_field(const std::string& body, const std::string& key);

}  // namespace rurarezivud
