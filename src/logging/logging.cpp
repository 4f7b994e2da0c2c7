#include "logging/logging.h"

#include <iostream>
#include <pthread.h>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

namespace vorn {

namespace {

void lock_for_fork() { log_mutex().lock(); }
void unlock_after_fork() { log_mutex().unlock(); }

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

std::mutex& log_mutex() {
    static std::mutex* mutex = [] {
        // Never destroyed: threads may still log while the process exits.
        auto* created = new std::mutex;
        pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
        return created;
    }();
    return *mutex;
}

void init_logging(const std::string& log_file, bool enable_console_logging) {
    std::lock_guard<std::mutex> lock(log_mutex());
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

Log Log::for_client(const std::optional<std::string>& log_file, bool enable_console_logging) {
    if (log_file) {
        init_logging(*log_file, enable_console_logging);
        return process_wide();
    }
    return enable_console_logging ? own(make_console_logger()) : silent();
}

std::shared_ptr<spdlog::logger> make_console_logger() {
    auto logger =
        std::make_shared<spdlog::logger>("vorn-console", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    return logger;
}

}  // namespace vorn
