#pragma once

#include <exception>

#include <pybind11/pybind11.h>

namespace vorn {

namespace py = pybind11;

// The module's exception classes, for failures handed to futures rather
// than raised through the binding layer.
struct PythonErrors {
    explicit PythonErrors(const py::module_& module);

    // The Python exception that `failure` is to its caller: the class the
    // binding layer would raise, with the same message.
    py::object to_python(const std::exception_ptr& failure) const;

    py::object redis, connection, timeout, authentication, response, no_script;
};

}  // namespace vorn
