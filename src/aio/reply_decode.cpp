#include "aio/reply_decode.h"

#include <string>
#include <string_view>

#include "client/ping.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "scripts/script_commands.h"

namespace vorn {

py::object decode_int_array(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ARRAY) {
        py::list out(reply.elements);
        for (size_t i = 0; i < reply.elements; ++i) {
            const redisReply* element = reply.element[i];
            if (element->type != REDIS_REPLY_INTEGER) {
                throw RedisError("Unexpected reply type: the script's reply must be an array of integers");
            }
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromLongLong(element->integer));
        }
        return std::move(out);
    }
    if (reply.type == REDIS_REPLY_ERROR) {
        const std::string_view text(reply.str, reply.len);
        if (error_code_is(text, "NOSCRIPT")) {
            throw NoScriptError();
        }
        throw_error_reply(text, std::string("Lua error: ") + reply.str);
    }
    throw RedisError("Unexpected reply type");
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
    throw RedisError("Unexpected reply type");
}

}  // namespace vorn
