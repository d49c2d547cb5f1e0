/*
 * Builds the process logger from a mode string and sends filled-in templates through it. Both
 * value writers go through Raw, which picks the configured logger or a fallback, so a message
 * logged before InitLog is still written.
 */
#include "pkg/xlog/xlog.h"

namespace varnholt::xlog {

Xlog logger;

Status Xlog::InitLog(std::string_view model, log::Sink sink, log::Clock clock) {
  mode_ = std::string(model);
  log::Options options =
      mode_ == "debug" ? log::Logger::DevelopmentPreset() : log::Logger::ProductionPreset();
  options.sink = std::move(sink);
  options.clock = std::move(clock);
  logger_ = std::make_unique<log::Logger>(std::move(options));
  logger_->Info("info 运行类型 " + mode_);
  return Ok();
}

log::Logger& Xlog::Raw() {
  if (logger_) return *logger_;
  // Built on the first call that finds no logger, then kept; it does not use the sink or clock
  // given to InitLog.
  static log::Logger fallback(log::Logger::ProductionPreset());
  return fallback;
}

void Xlog::InfoValues(std::string_view msg, const std::vector<text::Value>& values) {
  Raw().Info(text::Format(msg, values));
}

void Xlog::FatalValues(std::string_view msg, const std::vector<text::Value>& values) {
  Raw().Fatal(text::Format(msg, values));
}

}  // namespace varnholt::xlog
