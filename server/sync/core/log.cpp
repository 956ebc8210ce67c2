/*
 * Sends each message through one spdlog logger, built on first use, that flushes after each line,
 * so a fatal message is already written when std::_Exit skips the usual clean-up.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace vantrelle {
namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("vantrelle-sync", sink);
    made->set_pattern("%Y/%m/%d %H:%M:%S %v");
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *instance;
}

}  // namespace

// The message goes in as an argument, not as the format, so braces in it are printed unchanged.
void logLine(std::string_view message) { logger().info("{}", message); }

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace vantrelle
