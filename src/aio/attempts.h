#pragma once

// The pieces every command run on an event loop shares: the blocking
// client's retry policy, and completing the caller's future.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "aio/loop.h"
#include "aio/python_errors.h"
#include "logging/logging.h"

namespace vorn {

namespace py = pybind11;

// SCRIPT LOAD of `script`, encoded, with its debug line logged.
std::string script_load_request(const std::string& script, const Log& log);

// Whether `failure` is the server's NOSCRIPT.
bool is_no_script(const std::exception_ptr& failure);

// After a failed attempt: counts it in `failures` and gives the pause in
// seconds before the next one (50 ms, then 100 ms, three attempts in all),
// or nullopt when `failure` is final. Logs as the blocking policy does.
std::optional<double> retry_pause(const std::exception_ptr& failure, int& failures, const Log& log);

// Runs `again` on `loop` after `pause` seconds, unless `future` is done by
// then (its caller was cancelled, say).
void again_later(Loop& loop, double pause, const py::object& future, std::function<void()> again);

// Completes `future` with set_result or set_exception (`method`); a future
// whose loop is closed is left as it is, as nobody is left to tell.
void settle(const py::object& future, const char* method, py::object value);

// Completes `future` with the Python exception that `failure` is.
void reject(const py::object& future, const PythonErrors& errors, const std::exception_ptr& failure);

}  // namespace vorn
