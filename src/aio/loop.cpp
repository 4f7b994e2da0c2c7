/*
 * Binds an event loop's methods once for later callers, while asking the loop afresh whether it is
 * closed.
 */
#include "aio/loop.h"

#include <utility>

namespace vorn {

// `loop` must stay declared first: the others are read from it.
Loop::Loop(py::object event_loop)
    : loop(std::move(event_loop)),
      create_future(loop.attr("create_future")),
      call_soon(loop.attr("call_soon")),
      call_later(loop.attr("call_later")),
      add_reader(loop.attr("add_reader")),
      remove_reader(loop.attr("remove_reader")),
      add_writer(loop.attr("add_writer")),
      remove_writer(loop.attr("remove_writer")) {}

bool Loop::is_closed() const { return loop.attr("is_closed")().cast<bool>(); }

}  // namespace vorn
