#pragma once

#include <pybind11/pybind11.h>

#include <hiredis/hiredis.h>

#include "logging/logging.h"

namespace vorn {

namespace py = pybind11;

// What a request's reply becomes in Python.
enum class ReplyKind {
    status,       // ping: the status text
    digest,       // load_script: the script's SHA1
    script_pair,  // eval_sha, eval_script: (int, float) of the first two integers
    script_ints,  // eval_sha_ints, eval_script_ints: the whole array of integers
};

// Decodes `reply` as `kind` asks, or throws as the blocking client does.
py::object decode_reply(ReplyKind kind, const redisReply& reply, const Log& log);

// An array of integers, whole; throws NoScriptError, ResponseError
// "Lua error: ...", or RedisError "Unexpected reply type".
py::object decode_int_array(const redisReply& reply);

}  // namespace vorn
