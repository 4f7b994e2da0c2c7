/*
 * Decides what becomes of a failed command: another attempt after a pause, or an exception on the
 * caller's future. Failures travel as exception_ptr and are told apart by rethrowing them.
 * retry_pause() gives the delay that again_later() then waits on the loop, while settle() and
 * reject() complete the future.
 */
#include "aio/attempts.h"

#include <string>
#include <utility>

#include "net/errors.h"
#include "net/request_encoder.h"
#include "scripts/script_commands.h"

namespace vorn {

namespace {

constexpr int kMaxAttempts = 3;

// Whether the retry policy runs the command again, and the failure's text.
std::pair<bool, std::string> judge(const std::exception_ptr& failure) {
    try {
        // The order of the handlers matters: pybind11's error_already_set is itself a
        // std::exception, so it has to be caught first for Python errors to be final.
        std::rethrow_exception(failure);
    } catch (const py::error_already_set& e) {
        return {false, e.what()};
    } catch (const std::exception& e) {
        return {is_retryable(e), e.what()};
    } catch (...) {
        return {false, "unknown failure"};
    }
}

}  // namespace

std::string script_load_request(const std::string& script, const Log& log) {
    log.debug("load_script: content_len={}", script.size());
    RequestEncoder request(3);
    add_script_load(request, script);
    return std::string(request.data(), request.size());
}

bool is_no_script(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NoScriptError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<double> retry_pause(const std::exception_ptr& failure, int& failures, const Log& log) {
    const auto [retryable, text] = judge(failure);
    if (!retryable) {
        return std::nullopt;
    }
    // The counter belongs to the caller and must start at 0. It goes to 1 (0.05 s), then 2 (0.1
    // s), and at 3 the result is nullopt. A failure that is not retryable leaves it untouched.
    ++failures;
    if (failures >= kMaxAttempts) {
        log.error("All {} attempts failed. Final error: {}", kMaxAttempts, text);
        return std::nullopt;
    }
    const int pause_ms = 50 * failures;
    log.warn("Attempt {}/{} failed: {}. Retrying in {}ms...", failures, kMaxAttempts, text, pause_ms);
    return pause_ms / 1000.0;
}

void again_later(Loop& loop, double pause, const py::object& future, std::function<void()> again) {
    loop.call_later(pause, py::cpp_function([future, again = std::move(again)] {
                        if (!future.attr("done")().cast<bool>()) {
                            again();
                        }
                    }));
}

void settle(const py::object& future, const char* method, py::object value) {
    try {
        future.attr(method)(std::move(value));
    } catch (py::error_already_set&) {
        // The future's loop is closed.
    }
}

void reject(const py::object& future, const PythonErrors& errors, const std::exception_ptr& failure) {
    py::object error;
    try {
        // The conversion runs Python code and can raise. What it raised then completes the future
        // instead, so the caller is not left waiting.
        error = errors.to_python(failure);
    } catch (py::error_already_set& e) {
        error = e.value();
    }
    settle(future, "set_exception", std::move(error));
}

}  // namespace vorn
