#pragma once

namespace vorn {

class Connection;
class ConnectionPool;
class Log;

// Borrows one connection from a pool for the length of one attempt and gives
// it back on every way out of the scope. The connection it hands out is open:
// a closed or broken one is (re)opened before the attempt sees it, and a
// reopening is logged.
class ConnectionGuard {
public:
    ConnectionGuard(ConnectionPool& pool, const Log& log);
    ~ConnectionGuard();

    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    Connection& get() const { return *connection; }

private:
    ConnectionPool* pool;
    Connection* connection;
};

}  // namespace vorn
