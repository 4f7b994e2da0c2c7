#pragma once

#include <pybind11/pybind11.h>

namespace vorn {

// Adds AsyncRedisClient to the module; its exception classes must be there
// already.
void register_async_client(pybind11::module_& module);

}  // namespace vorn
