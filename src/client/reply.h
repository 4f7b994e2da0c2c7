#pragma once

#include <memory>

#include <hiredis/hiredis.h>

namespace vorn {

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Owns one reply for the length of the attempt that received it.
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace vorn
