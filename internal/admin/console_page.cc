#include "internal/admin/console_page.h"

namespace varnholt::admin {

const std::string_view kConsoleHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>varnholt console</title></head>
<body><script src="/console.js"></script></body></html>
)html";

const std::string_view kConsoleJs = R"js("use strict";
)js";

}  // namespace varnholt::admin
