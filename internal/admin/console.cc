/*
 * Serves the console's page and its script out of strings compiled into the binary. The page's
 * policy has no 'unsafe-inline' for scripts, so the script must stay a separate same-origin
 * response, while the page's <style> block needs that word.
 */
#include <string_view>

#include "internal/admin/admin.h"
#include "internal/admin/console_page.h"

namespace varnholt::admin {

void ConsolePage(http::Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
              "connect-src 'self'; frame-ancestors 'none'");
  c.Data(200, "text/html; charset=utf-8", std::string(kConsoleHtml));
}

void ConsoleScript(http::Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, "text/javascript; charset=utf-8", std::string(kConsoleJs));
}

}  // namespace varnholt::admin
