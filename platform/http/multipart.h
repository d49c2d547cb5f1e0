// multipart/form-data bodies: the text fields of the parts (file parts are skipped).
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/context.h"

namespace varnholt::http {

// The boundary parameter of a full Content-Type header value; "" when there is none.
std::string_view MultipartBoundary(std::string_view content_type_header);

// The named, non-file parts of `body` in body order; nullopt when the body is not a complete
// multipart body for `boundary`.
std::optional<FormValues> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace varnholt::http
