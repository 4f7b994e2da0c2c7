#pragma once

struct redisContext;

namespace vorn {

class RedisClient;

// Borrows one connection from a client's pool for the length of one attempt
// and gives it back on every way out of the scope. The connection it hands
// out is open: a broken one is reopened before the attempt sees it.
class ConnectionGuard {
public:
    explicit ConnectionGuard(RedisClient& client);
    ~ConnectionGuard();

    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    redisContext* get() const { return ctx; }

private:
    RedisClient* client;
    redisContext* ctx;
};

}  // namespace vorn
