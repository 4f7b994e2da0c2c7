#pragma once

#include <string>

namespace vorn {

// Installs the process-wide "vorn" logger (file sink, optional console sink,
// level debug, flushed on every line) as spdlog's default logger. A failure
// to open the log file is reported on standard error and never thrown.
void init_logging(const std::string& log_file, bool enable_console_logging);

}  // namespace vorn
