#pragma once

#include <exception>

#include <hiredis/hiredis.h>

namespace vorn {

// Whoever waits for the reply to one request sent on an AioConnection: told
// exactly once, of the reply or of the failure that took its place.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void on_reply(const redisReply& reply) = 0;
    virtual void on_failure(std::exception_ptr failure) = 0;
    // Whether nobody needs the reply any more (the caller was cancelled):
    // a request still waiting for room on a connection is then dropped
    // unsent.
    virtual bool abandoned() const { return false; }
};

}  // namespace vorn
