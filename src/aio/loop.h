#pragma once

#include <pybind11/pybind11.h>

namespace vorn {

namespace py = pybind11;

// An asyncio event loop and the bound methods of it that the client calls,
// looked up once. Every use happens on the loop's own thread, with the
// interpreter lock held.
struct Loop {
    explicit Loop(py::object loop);

    bool is(const py::handle& other) const { return other.ptr() == loop.ptr(); }
    bool is_closed() const;

    py::object loop;
    py::object create_future;
    py::object call_soon;
    py::object call_later;
    py::object add_reader;
    py::object remove_reader;
    py::object add_writer;
    py::object remove_writer;
};

}  // namespace vorn
