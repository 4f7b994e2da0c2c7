#pragma once

#include <chrono>
#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

namespace vorn {

// Runs `attempt` until it returns, at most three times in all. Each failure
// (any std::exception) is logged; the pause before the next try grows by
// 50 ms per failed attempt. After the last failure the very exception object
// that attempt threw is rethrown. Anything not derived from std::exception
// passes through at once.
template <typename Attempt>
auto execute_with_retry(Attempt&& attempt) -> decltype(attempt()) {
    constexpr int max_attempts = 3;
    int n = 0;
    for (;;) {
        try {
            return attempt();
        } catch (const std::exception& e) {
            ++n;
            if (n >= max_attempts) {
                spdlog::default_logger_raw()->error("All {} attempts failed. Final error: {}", max_attempts,
                                                    e.what());
                throw;
            }
            const int pause_ms = 50 * n;
            spdlog::default_logger_raw()->warn("Attempt {}/{} failed: {}. Retrying in {}ms...", n, max_attempts,
                                               e.what(), pause_ms);
            // sleep_for resumes after a signal, so the pause runs to full length.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
}

}  // namespace vorn
