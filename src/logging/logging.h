#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace vorn {

// Installs the process-wide "vorn" logger (file sink, optional console sink,
// level debug, flushed on every line) as spdlog's default logger. A failure
// to open the log file is reported on standard error and never thrown.
void init_logging(const std::string& log_file, bool enable_console_logging);

// A logger of the client's own that writes to standard output only.
std::shared_ptr<spdlog::logger> make_console_logger();

// Held around every use of the default logger: its replacement, the lookup
// and each write. Callers wait for it without the interpreter lock, and a
// fork waits for it too, so a child never inherits a logger that another
// thread was in the middle of writing with.
std::mutex& log_mutex();

// Where one client's log lines go: the process-wide default logger (which a
// later client may replace), a logger of its own, or nowhere at all.
class Log {
public:
    static Log process_wide() { return Log(Target::process_wide, nullptr); }
    static Log silent() { return Log(Target::silent, nullptr); }
    static Log own(std::shared_ptr<spdlog::logger> logger) { return Log(Target::own, std::move(logger)); }
    // A new client's log: with a file, the process-wide logger set up anew
    // on it (init_logging); without one, standard output when asked for,
    // else nothing at all.
    static Log for_client(const std::optional<std::string>& log_file, bool enable_console_logging);

    bool enabled() const { return target_ != Target::silent; }

    template <typename... Args>
    void debug(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::err, format, std::forward<Args>(args)...);
    }

    // A line that is already put together, written as it stands.
    void text(spdlog::level::level_enum level, std::string_view line) const {
        if (target_ == Target::silent) {
            return;
        }
        std::lock_guard<std::mutex> lock(log_mutex());
        if (spdlog::logger* logger = current()) {
            logger->log(level, spdlog::string_view_t(line.data(), line.size()));
        }
    }

private:
    enum class Target { process_wide, own, silent };

    Log(Target target, std::shared_ptr<spdlog::logger> logger) : target_(target), own_(std::move(logger)) {}

    spdlog::logger* current() const {
        return target_ == Target::own ? own_.get() : spdlog::default_logger_raw();
    }

    template <typename... Args>
    void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) const {
        if (target_ == Target::silent) {
            return;
        }
        std::lock_guard<std::mutex> lock(log_mutex());
        if (spdlog::logger* logger = current()) {
            logger->log(level, format, std::forward<Args>(args)...);
        }
    }

    Target target_;
    std::shared_ptr<spdlog::logger> own_;
};

}  // namespace vorn
