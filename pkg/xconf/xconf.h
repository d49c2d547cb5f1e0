// The process-wide configuration: the YAML file "config" (any of the usual extensions, always
// parsed as YAML) in the working directory, loaded once at start by Init.
//
// Lookups never fail: a key that is missing or cannot be converted reads as its zero value
// (see platform/config/reader.h for the conversions). Keys are dotted, case-insensitive paths
// ("mysql.addr", "Port"). A value present in the file that cannot be converted ("port: abc")
// is reported once per key on the plain line log as a warning, and still reads as zero.
//
// Threads: Init/InitFrom/LoadForTest replace the reader and must run before any concurrent
// lookup (start-up, or a test's set-up). Lookups afterwards take no lock. Before the first
// successful load every key is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/config/reader.h"
#include "platform/text/value.h"

namespace varnholt::xconf {

// Loads the file from the working directory (made absolute). Errors come behind the context
// "/pkg/xconf/Init", e.g. `/pkg/xconf/Init: Config File "config" Not Found in "[/srv/app]"`.
// On failure the previously loaded reader stays in place.
Status Init();
// The same from a given directory (tests, tools); same errors and context.
Status InitFrom(const std::string& dir);
// Loads exactly the file `path` (--config; made absolute), parsed as YAML whatever its name;
// errors as Init ("open <absolute path>: No such file or directory").
Status InitFile(const std::string& path);
// The file the current reader came from; empty before a load and after LoadForTest.
const std::string& LoadedPath();
// Other files that Init/InitFrom would have read, present beside the loaded one but shadowed by
// it (config.json before config.yaml); empty after InitFile.
const std::vector<std::string>& ShadowedPaths();

// Every key the service reads, dotted: the keys of the settings records (settings.h). The
// configuration reference test checks this list against the lookups in the sources and
// against deploy/config.example.yaml.
const std::vector<std::string_view>& KnownKeys();
// The keys of the loaded file, at every level and dotted ("mysql.adr"), that are no known key,
// in file order; below an unknown key nothing more is listed.
std::vector<std::string> UnknownKeys();
// The duration keys of the loaded file whose value has no unit (a bare non-zero number, or a
// text of digits), which reads as nanoseconds.
std::vector<std::string> UnitlessDurations();
// Replaces the reader by one parsed from YAML text; errors as Init ("While parsing config").
Status LoadForTest(std::string_view yaml);

std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
std::chrono::nanoseconds GetDuration(std::string_view key);
// A YAML list of texts (e.g. appstore_endpoints); a single text is split at white space.
std::vector<std::string> GetStringList(std::string_view key);
bool IsSet(std::string_view key);

// The raw value of a key (for a mapping, the whole subtree); nullptr when missing. Points into
// the current reader: valid until the next Init/InitFrom/LoadForTest.
const config::Node* Get(std::string_view key);
// The raw value ready for "%v": a mapping prints as "map[k:v ...]" sorted by key, without the
// top-level entries named in `omit` (e.g. {"password"}); a missing key prints as "<nil>".
// Borrows from the current reader like Get.
text::Value Printable(std::string_view key, std::initializer_list<std::string_view> omit = {});

// The dotted key of `name` inside the mapping `tag`: ("mysql", "addr") gives "mysql.addr".
std::string Key(std::string_view tag, std::string_view name);

// The current reader itself.
const config::Reader& Current();

}  // namespace varnholt::xconf
