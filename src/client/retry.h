#pragma once

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "client/connection_guard.h"
#include "logging/logging.h"
#include "net/errors.h"

namespace vorn {

// Runs `attempt` until it returns, at most three times in all. A failure the
// server did not cause by answering (a lost connection, or a refusal of a
// busy or loading server) is logged and tried again after a pause that grows
// by 50 ms per failed attempt; after the last one the very exception object
// that attempt threw is rethrown. Any other failure, an error reply above
// all, ends the call at once. Anything not derived from std::exception
// passes through at once.
template <typename Attempt>
auto execute_with_retry(const Log& log, Attempt&& attempt) -> decltype(attempt()) {
    constexpr int max_attempts = 3;
    int n = 0;
    for (;;) {
        try {
            return attempt();
        } catch (const std::exception& e) {
            if (!is_retryable(e)) {
                throw;
            }
            ++n;
            if (n >= max_attempts) {
                log.error("All {} attempts failed. Final error: {}", max_attempts, e.what());
                throw;
            }
            const int pause_ms = 50 * n;
            log.warn("Attempt {}/{} failed: {}. Retrying in {}ms...", n, max_attempts, e.what(), pause_ms);
            // sleep_for resumes after a signal, so the pause runs to full length.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
}

// Runs `attempt(Connection&)` under the retry policy, each attempt on a
// connection borrowed from `pool` for its length.
template <typename Attempt>
auto execute_on(ConnectionPool& pool, const Log& log, Attempt&& attempt) -> decltype(attempt(std::declval<Connection&>())) {
    return execute_with_retry(log, [&] {
        ConnectionGuard guard(pool, log);
        return attempt(guard.get());
    });
}

}  // namespace vorn
