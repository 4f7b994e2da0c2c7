/*
 * Picks the decoder for the kind of reply a request expects and wraps its result as a Python
 * object; what a decoder throws passes through to the caller.
 */
#include "aio/reply_decode.h"

#include <cstdint>
#include <vector>

#include "client/ping.h"
#include "net/errors.h"
#include "scripts/script_commands.h"

namespace vorn {

py::object decode_int_array(const redisReply& reply) {
    const std::vector<int64_t> values = decode_script_ints_reply(reply);
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // SET_ITEM takes over the new integer's reference and fills a slot that is still empty, so
        // nothing needs releasing.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromLongLong(values[i]));
    }
    return std::move(out);
}

py::object decode_reply(ReplyKind kind, const redisReply& reply, const Log& log) {
    switch (kind) {
        case ReplyKind::status:
            return py::str(decode_ping_reply(reply));
        case ReplyKind::digest:
            return py::str(decode_script_load_reply(reply, log));
        case ReplyKind::script_pair: {
            const ScriptResult result = decode_script_reply(reply);
            return py::make_tuple(result.first, result.second);
        }
        case ReplyKind::script_ints:
            return decode_int_array(reply);
    }
    // Reached only by a value outside the enumerators, as each case returns.
    throw RedisError("Unexpected reply type");
}

}  // namespace vorn
