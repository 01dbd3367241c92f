// Content negotiation of a reply's coding: which of a file's two forms, its
// bytes as they are or their gzip stream, a request's Accept-Encoding asks
// for, and the reply that carries the chosen one with the headers that say
// so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "RurarEzivudApp/http/http_message.h"

namespace rurarezivud {

// The weight, 0 to 1000 (q=0 to q=1), that the Accept-Encoding value
// `accept_encoding` gives the content coding `coding` (lower case): its own
// entry, compared case-insensitively ("x-gzip" counting as "gzip"), else
// that of "*"; none when neither is listed. The first entry of a coding
// counts; an entry whose weight is not a valid q-value is ignored.
std::optional<int> listed_weight(std::string_view accept_encoding, std::string_view coding);

// Whether `request` is to get the gzip form: it sends Accept-Encoding, which
// weighs gzip above 0 and identity, when listed, no higher than gzip. A
// request without the header gets the bytes as they are.
bool gzip_preferred(const HttpRequest& request);

// 200 with `content_type` carrying `gzip` with "Content-Encoding: gzip" when
// the request prefers it, `identity` otherwise, and "Vary: Accept-Encoding"
// either way; without a gzip form (`gzip` empty) just `identity`.
HttpResponse negotiated_response(const HttpRequest& request, std::string_view identity, std::string_view gzip,
                                 std::string content_type);

}  // namespace rurarezivud
