#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/redis_client.h"
#include "cluster/cluster_client.h"
#include "module/aio_bindings.h"
#include "module/from_url.h"
#include "net/errors.h"
#include "scripts/script_calls.h"

namespace py = pybind11;

namespace {

using vorn::RedisClient;
using vorn::RedisClusterClient;

// The module's exception classes, made once when the module is executed and
// kept for the life of the process, like the module itself.
struct ErrorClasses {
    PyObject* redis = nullptr;
    PyObject* connection = nullptr;
    PyObject* timeout = nullptr;
    PyObject* authentication = nullptr;
    PyObject* response = nullptr;
    PyObject* no_script = nullptr;
};

ErrorClasses& error_classes() {
    static ErrorClasses classes;
    return classes;
}

PyObject* add_error_class(py::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string("_vorn_core.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object(name, py::handle(type));  // the module takes a reference; ours is kept
    return type;
}

// For an instance whose __init__ never ran (one made by RedisClient.__new__
// alone), pybind11 hands the method a reference to raw memory in which no
// client was ever constructed. Only constructed clients are entered in
// pybind11's registry of live instances, so look the address up there.
template <typename Client>
Client& live(Client& self) {
    static const py::detail::type_info* type = py::detail::get_type_info(typeid(Client));
    if (!py::detail::get_object_handle(&self, type)) {
        const std::string name = type->type->tp_name;
        throw py::type_error(name.substr(name.rfind('.') + 1) +
                             " object is not initialized: its __init__() was never called");
    }
    return self;
}

// A failure's text may carry the server's own bytes (a script error names the
// byte it choked on), which need not be UTF-8. Decoded strictly, such a text
// would turn the error into a UnicodeDecodeError that hides the failure;
// undecodable bytes are shown as backslash escapes instead.
void raise(PyObject* type, const std::exception& e) {
    const char* text = e.what();
    py::object message =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text, std::strlen(text), "backslashreplace"));
    if (!message) {
        throw py::error_already_set();
    }
    PyErr_SetObject(type, message.ptr());
}

// The client's failures become the module's exception classes. The
// exceptions that pybind11 maps to other Python types (its own Python-typed
// errors among them) keep their mapping.
void translate_failure(std::exception_ptr failure) {
    const ErrorClasses& classes = error_classes();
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
    } catch (const vorn::NoScriptError& e) {
        raise(classes.no_script, e);
    } catch (const vorn::ResponseError& e) {
        raise(classes.response, e);
    } catch (const vorn::AuthenticationError& e) {
        raise(classes.authentication, e);
    } catch (const vorn::TimeoutError& e) {
        raise(classes.timeout, e);
    } catch (const vorn::ConnectionError& e) {
        raise(classes.connection, e);
    } catch (const vorn::RedisError& e) {
        raise(classes.redis, e);
    } catch (const std::runtime_error& e) {
        raise(PyExc_RuntimeError, e);
    }
}

// RedisClient(host, port, pool_size, timeout_ms, log_file,
// enable_console_logging): a client whose calls hold the interpreter lock
// and wait for a reply without limit. pool_size converts as a 32-bit signed
// integer and widens to the options' count, which refuses anything below 1.
std::unique_ptr<RedisClient> construct(const std::string& host, int port, int pool_size, int timeout_ms,
                                       const std::string& log_file, bool enable_console_logging) {
    vorn::ClientOptions options;
    options.entry = vorn::ClientOptions::Entry::constructor;
    options.connect.host = host;
    options.connect.port = port;
    options.connect.connect_timeout_ms = timeout_ms;
    options.pool_size = static_cast<size_t>(pool_size);
    options.log_file = log_file;
    options.enable_console_logging = enable_console_logging;
    return std::make_unique<RedisClient>(options);
}

// Runs one method of a client: with the interpreter lock held throughout for
// a client made by the constructor, without it while waiting for one made
// from a URL. A signal handler that raised during the wait (Ctrl-C) ends the
// call with its exception.
bool polled(const RedisClient& client) { return client.polled(); }
bool polled(const RedisClusterClient&) { return true; }

template <typename Client, typename Body>
auto run(Client& self, Body&& body) -> decltype(body(self)) {
    Client& client = live(self);
    if (!polled(client)) {
        return body(client);
    }
    try {
        py::gil_scoped_release release;
        return body(client);
    } catch (const vorn::Interrupted&) {
        throw py::error_already_set();
    }
}

struct MethodDocs {
    const char* ping;
    const char* load_script;
    const char* eval_sha;
    const char* eval_script;
};

// The script calls under the names the single-server client has them as
// functions (scripts/script_calls.h, found by argument-dependent lookup),
// for the cluster client, whose calls are its members.
std::string load_script(RedisClusterClient& c, const std::string& script) { return c.load_script(script); }
vorn::ScriptResult eval_sha(RedisClusterClient& c, const std::string& sha, const std::vector<std::string>& keys,
                            const std::vector<int64_t>& args) {
    return c.eval_sha(sha, keys, args);
}
vorn::ScriptResult eval_script(RedisClusterClient& c, const std::string& script_sha,
                               const std::string& script_content, const std::vector<std::string>& keys,
                               const std::vector<int64_t>& args, const std::string& key_prefix) {
    return c.eval_script(script_sha, script_content, keys, args, key_prefix);
}
std::vector<int64_t> eval_sha_ints(RedisClusterClient& c, const std::string& sha,
                                   const std::vector<std::string>& keys, const std::vector<int64_t>& args) {
    return c.eval_sha_ints(sha, keys, args);
}
std::vector<int64_t> eval_script_ints(RedisClusterClient& c, const std::string& script_sha,
                                      const std::string& script_content, const std::vector<std::string>& keys,
                                      const std::vector<int64_t>& args, const std::string& key_prefix) {
    return c.eval_script_ints(script_sha, script_content, keys, args, key_prefix);
}

constexpr const char* kEvalShaIntsDoc = "Execute cached script by SHA1; its whole reply, a list of integers.";
constexpr const char* kEvalScriptIntsDoc =
    "Execute with automatic fallback, as eval_script does; its whole reply, a list of integers.";

// ping, load_script, eval_sha, eval_script and their _ints forms: the methods
// every client has.
template <typename Client>
void def_script_methods(py::class_<Client>& cls, const MethodDocs& docs) {
    cls.def("ping", [](Client& self) { return run(self, [](Client& c) { return c.ping(); }); }, docs.ping)
        .def("load_script",
             [](Client& self, const std::string& script) {
                 return run(self, [&](Client& c) { return load_script(c, script); });
             },
             docs.load_script)
        .def("eval_sha",
             [](Client& self, const std::string& sha, const std::vector<std::string>& keys,
                const std::vector<int64_t>& args) {
                 return run(self, [&](Client& c) { return eval_sha(c, sha, keys, args); });
             },
             docs.eval_sha)
        .def("eval_script",
             [](Client& self, const std::string& script_sha, const std::string& script_content,
                const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                const std::string& key_prefix) {
                 return run(self, [&](Client& c) {
                     return eval_script(c, script_sha, script_content, keys, args, key_prefix);
                 });
             },
             docs.eval_script, py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "")
        .def("eval_sha_ints",
             [](Client& self, const std::string& sha, const std::vector<std::string>& keys,
                const std::vector<int64_t>& args) {
                 return run(self, [&](Client& c) { return eval_sha_ints(c, sha, keys, args); });
             },
             kEvalShaIntsDoc)
        .def("eval_script_ints",
             [](Client& self, const std::string& script_sha, const std::string& script_content,
                const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                const std::string& key_prefix) {
                 return run(self, [&](Client& c) {
                     return eval_script_ints(c, script_sha, script_content, keys, args, key_prefix);
                 });
             },
             kEvalScriptIntsDoc, py::arg("script_sha"), py::arg("script_content"), py::arg("keys"),
             py::arg("args"), py::arg("key_prefix") = "");
}

// from_url, close() and the context manager.
template <typename Client, typename FromUrl>
void def_production_methods(py::class_<Client>& cls, FromUrl from_url, const char* from_url_doc) {
    cls.def_static("from_url", from_url, from_url_doc, py::arg("url"), py::kw_only(), py::arg("pool_size") = 5,
                   py::arg("connect_timeout_ms") = 200, py::arg("command_timeout_ms") = py::none(),
                   py::arg("log_file") = py::none(), py::arg("enable_console_logging") = false,
                   py::arg("ssl_ca_certs") = py::none(), py::arg("ssl_certfile") = py::none(),
                   py::arg("ssl_keyfile") = py::none())
        .def("close", [](Client& self) { live(self).close(); },
             "Close every connection. Later calls raise RedisConnectionError; closing again does nothing.")
        .def("__enter__", [](py::object self) {
            live(self.cast<Client&>());
            return self;
        })
        .def("__exit__", [](Client& self, py::args) { live(self).close(); });
}

}  // namespace

PYBIND11_MODULE(_vorn_core, m) {
    m.doc() = "Vorn Core: High-performance C++ Rate Limiter Engine";

    ErrorClasses& classes = error_classes();
    classes.redis = add_error_class(m, "RedisError", PyExc_RuntimeError, "Any failure reported by the Redis client.");
    classes.connection = add_error_class(m, "RedisConnectionError", classes.redis,
                                         "The server could not be reached, or the connection was lost.");
    classes.timeout = add_error_class(m, "RedisTimeoutError", classes.connection,
                                      "No reply came within the command timeout; the command may have run.");
    classes.authentication = add_error_class(m, "AuthenticationError", classes.redis,
                                             "The server refused the credentials, or wants some and got none.");
    classes.response =
        add_error_class(m, "ResponseError", classes.redis, "The server answered with an error reply.");
    classes.no_script = add_error_class(m, "NoScriptError", classes.response,
                                        "The server does not hold a script with the digest given.");
    py::register_local_exception_translator(translate_failure);

    py::class_<RedisClient> client(m, "RedisClient");
    client.def(py::init(&construct), "Initialize Redis Connection Pool", py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
               py::arg("pool_size") = 5, py::arg("timeout_ms") = 200, py::arg("log_file") = "vorn_debug.log",
               py::arg("enable_console_logging") = false);
    def_script_methods(client, {"Thread-safe PING", "Cache Lua script on Redis. Returns SHA1.",
                                "Execute cached script by SHA1.",
                                "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is "
                                "performed internally."});
    def_production_methods(client, &vorn::client_from_url, vorn::kFromUrlDoc);

    py::class_<RedisClusterClient> cluster(m, "RedisClusterClient",
                                           "A client of a Redis Cluster; make one with from_url().");
    def_script_methods(cluster, {"PING every master; PONG when all answer it.",
                                 "Cache Lua script on every master. Returns SHA1.",
                                 "Execute cached script by SHA1 on the master that serves its keys.",
                                 "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA) on the master "
                                 "that serves its keys. Hashing is performed internally."});
    def_production_methods(cluster, &vorn::cluster_from_url, vorn::kClusterFromUrlDoc);

    m.def("find_sentinel_master", &vorn::find_sentinel_master, vorn::kFindSentinelMasterDoc, py::arg("url"),
          py::kw_only(), py::arg("connect_timeout_ms") = 200, py::arg("ssl_ca_certs") = py::none());
    vorn::register_async_client(m);
}
