#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/redis_client.h"

namespace py = pybind11;

PYBIND11_MODULE(_vorn_core, m) {
    m.doc() = "Vorn Core: High-performance C++ Rate Limiter Engine";

    using vorn::RedisClient;
    py::class_<RedisClient>(m, "RedisClient")
        // pool_size converts as a 32-bit signed integer and widens to the
        // constructor's count, which refuses anything below 1.
        .def(py::init<const std::string&, int, int, int, const std::string&, bool>(),
             "Initialize Redis Connection Pool", py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
             py::arg("pool_size") = 5, py::arg("timeout_ms") = 200, py::arg("log_file") = "vorn_debug.log",
             py::arg("enable_console_logging") = false)
        .def("ping", &RedisClient::ping, "Thread-safe PING")
        .def("load_script", &RedisClient::load_script, "Cache Lua script on Redis. Returns SHA1.")
        .def("eval_sha", &RedisClient::eval_sha, "Execute cached script by SHA1.")
        .def("eval_script", &RedisClient::eval_script,
             "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally.",
             py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "");
}
