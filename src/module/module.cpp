#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/redis_client.h"

namespace py = pybind11;

namespace {

using vorn::RedisClient;

// For an instance whose __init__ never ran (one made by RedisClient.__new__
// alone), pybind11 hands the method a reference to raw memory in which no
// client was ever constructed. Only constructed clients are entered in
// pybind11's registry of live instances, so look the address up there.
RedisClient& live(RedisClient& self) {
    static const py::detail::type_info* type = py::detail::get_type_info(typeid(RedisClient));
    if (!py::detail::get_object_handle(&self, type)) {
        throw py::type_error("RedisClient object is not initialized: its __init__() was never called");
    }
    return self;
}

// A failure's text may carry the server's own bytes (a script error names the
// byte it choked on), which need not be UTF-8. Decoded strictly, as pybind11
// does by default, such a text would turn the RuntimeError into a
// UnicodeDecodeError that hides the failure; undecodable bytes are shown as
// backslash escapes instead. The exceptions that pybind11 maps to other
// Python types (its own Python-typed errors among them) keep their mapping.
void translate_runtime_error(std::exception_ptr failure) {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::range_error&) {
        throw;
    } catch (const std::overflow_error&) {
        throw;
    } catch (const std::runtime_error& e) {
        const char* text = e.what();
        py::object message =
            py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text, std::strlen(text), "backslashreplace"));
        if (!message) {
            throw py::error_already_set();
        }
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    }
}

}  // namespace

PYBIND11_MODULE(_vorn_core, m) {
    m.doc() = "Vorn Core: High-performance C++ Rate Limiter Engine";
    py::register_local_exception_translator(translate_runtime_error);

    py::class_<RedisClient>(m, "RedisClient")
        // pool_size converts as a 32-bit signed integer and widens to the
        // constructor's count, which refuses anything below 1.
        .def(py::init<const std::string&, int, int, int, const std::string&, bool>(),
             "Initialize Redis Connection Pool", py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
             py::arg("pool_size") = 5, py::arg("timeout_ms") = 200, py::arg("log_file") = "vorn_debug.log",
             py::arg("enable_console_logging") = false)
        // Every method first makes sure that its instance holds a client.
        .def("ping", [](RedisClient& self) { return live(self).ping(); }, "Thread-safe PING")
        .def("load_script", [](RedisClient& self, const std::string& script) { return live(self).load_script(script); },
             "Cache Lua script on Redis. Returns SHA1.")
        .def("eval_sha",
             [](RedisClient& self, const std::string& sha, const std::vector<std::string>& keys,
                const std::vector<int64_t>& args) { return live(self).eval_sha(sha, keys, args); },
             "Execute cached script by SHA1.")
        .def("eval_script",
             [](RedisClient& self, const std::string& script_sha, const std::string& script_content,
                const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                const std::string& key_prefix) {
                 return live(self).eval_script(script_sha, script_content, keys, args, key_prefix);
             },
             "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally.",
             py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "");
}
