#include "logging/logging.h"

#include <iostream>
#include <memory>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace vorn {

namespace {

// After a failed setup that followed a successful one, the registry has no
// default logger left and every log call would dereference null. Put back a
// logger shaped like spdlog's own start-up default (coloured standard output,
// unnamed, level info), so a process whose setup failed behaves the same
// whether or not an earlier setup succeeded.
void restore_default_logger() {
    if (spdlog::default_logger_raw() != nullptr) {
        return;
    }
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    auto fallback = std::make_shared<spdlog::logger>("", std::move(sink));
    fallback->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(fallback));
}

}  // namespace

void init_logging(const std::string& log_file, bool enable_console_logging) {
    if (spdlog::get("vorn")) {
        spdlog::drop("vorn");
    }
    try {
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
        }
        auto logger = std::make_shared<spdlog::logger>("vorn", sinks.begin(), sinks.end());
        spdlog::set_default_logger(std::move(logger));
        spdlog::set_level(spdlog::level::debug);
        spdlog::flush_on(spdlog::level::debug);
        if (enable_console_logging) {
            spdlog::default_logger_raw()->info("Vorn logging initialized. Writing to console and {}", log_file);
        } else {
            spdlog::default_logger_raw()->info("Vorn logging initialized. Writing to {}", log_file);
        }
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "Log init failed: " << e.what() << std::endl;
        restore_default_logger();
    }
}

}  // namespace vorn
