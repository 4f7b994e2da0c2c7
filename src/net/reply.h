#pragma once

#include <memory>

#include <hiredis/hiredis.h>

namespace vorn {

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Owns one reply for the length of the attempt that received it.
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
    void operator()(redisContext* ctx) const { redisFree(ctx); }
};

// Owns one connection handle; freeing it closes the socket and sends nothing.
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

}  // namespace vorn
