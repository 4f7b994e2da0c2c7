/*
 * Turns a C++ failure into a Python exception object without raising it, by rethrowing it and
 * matching its type against the classes read from the module at construction.
 */
#include "aio/python_errors.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "net/errors.h"

namespace vorn {

namespace {

// The server's bytes in a message need not be UTF-8: undecodable ones are
// shown as backslash escapes, as the binding layer does.
py::object make(const py::object& type, const char* text) {
    // DecodeUTF8 returns a new reference, hence the steal; null means that a Python error is
    // already set, which is thrown on.
    py::object message =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text, std::strlen(text), "backslashreplace"));
    if (!message) {
        throw py::error_already_set();
    }
    return type(message);
}

}  // namespace

PythonErrors::PythonErrors(const py::module_& module)
    : redis(module.attr("RedisError")),
      connection(module.attr("RedisConnectionError")),
      timeout(module.attr("RedisTimeoutError")),
      authentication(module.attr("AuthenticationError")),
      response(module.attr("ResponseError")),
      no_script(module.attr("NoScriptError")) {}

// The first matching clause wins, so a derived class must be listed ahead of its base:
// std::bad_alloc, for one, would become a RuntimeError below std::exception. `failure` must not be
// null.
py::object PythonErrors::to_python(const std::exception_ptr& failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        // An exception that began in Python is handed on as the same object, not rebuilt from its
        // text.
        return e.value();
    } catch (const NoScriptError& e) {
        return make(no_script, e.what());
    } catch (const ResponseError& e) {
        return make(response, e.what());
    } catch (const AuthenticationError& e) {
        return make(authentication, e.what());
    } catch (const TimeoutError& e) {
        return make(timeout, e.what());
    } catch (const ConnectionError& e) {
        return make(connection, e.what());
    } catch (const RedisError& e) {
        return make(redis, e.what());
    } catch (const std::bad_alloc&) {
        return py::reinterpret_borrow<py::object>(PyExc_MemoryError)();
    } catch (const std::exception& e) {
        return make(py::reinterpret_borrow<py::object>(PyExc_RuntimeError), e.what());
    }
}

}  // namespace vorn
