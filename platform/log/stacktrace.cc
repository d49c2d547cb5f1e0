/*
 * Captures up to 64 return addresses of the calling thread, lets the C library describe each as
 * text, and cuts that text apart to print the demangled function above its module and offset.
 * Frames whose readable name contains the logger's namespace are dropped along the way.
 */
#include "platform/log/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace varnholt::log {
namespace {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as "main", comes back unchanged.
  if (status != 0 || d == nullptr) return mangled;
  std::string out(d);
  std::free(d);  // allocated by the demangler with malloc
  return out;
}

}  // namespace

std::string Stacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string_view sym = symbols[i];
    std::string module(sym), func = "???", where;
    size_t open = sym.find('(');
    // Searching from the '(' keeps a '+' in the module's path from being taken for the offset.
    size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      module = sym.substr(0, open);
      size_t name_end = plus != std::string_view::npos && plus < close ? plus : close;
      std::string mangled(sym.substr(open + 1, name_end - open - 1));
      if (!mangled.empty()) func = Demangle(mangled.c_str());
      where = std::string(sym.substr(name_end, close - name_end));
    }
    // Needs the demangled name, since a mangled one has no "::" to match.
    if (func.find("varnholt::log::") != std::string::npos) continue;
    if (!out.empty()) out.push_back('\n');
    out += func;
    out += "\n\t";
    out += module;
    out += where;
  }
  std::free(symbols);  // one malloc'd block, as backtrace_symbols documents
  return out;
}

}  // namespace varnholt::log
