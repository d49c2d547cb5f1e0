#include "internal/services/print_line.h"

#include <unistd.h>

#include <string>

#include "platform/log/output.h"
#include "platform/text/escape.h"

namespace varnholt::services {

void PrintLine(std::initializer_list<text::Value> values) {
  std::string line = text::EscapeControls(text::JoinSpaced(values));
  line += '\n';
  log::Emit(STDOUT_FILENO, line);
}

}  // namespace varnholt::services
