#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/connection.h"

namespace vorn {

// A fixed set of connections lent out one per attempt, first in, first out.
// The pool owns every connection, idle or borrowed; connections may be
// closed and are opened again by whoever borrows them.
class ConnectionPool {
public:
    ConnectionPool(const ConnectOptions& options, size_t size);

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Waits for an idle connection. Throws ClientClosedError after close().
    Connection& acquire();
    // Puts a borrowed connection back at the end of the line, or closes it
    // when the pool was closed meanwhile.
    void release(Connection& connection);

    // Opens every connection, in order; the first failure is thrown.
    void open_all();
    // Closes every idle connection now and every borrowed one when it comes
    // back; later borrowers get ClientClosedError. Safe to call repeatedly.
    void close();
    // Closes the socket of every connection, idle or borrowed, without taking
    // the lock and without sending anything, and leaves their memory alone:
    // for a forked child, in which the lock may be held, and a connection
    // be in the middle of a change, by a thread that exists only in the parent.
    void drop_inherited() noexcept;

private:
    std::vector<std::unique_ptr<Connection>> connections;  // fixed after construction
    std::deque<Connection*> pool;                          // the idle ones
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    bool closed = false;
};

}  // namespace vorn
