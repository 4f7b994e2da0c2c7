#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
    // when the pool was closed meanwhile. A connection that met a demoted
    // master (Connection::take_demoted) first retires every other
    // connection to that address: the idle ones are closed now, the
    // borrowed ones when they come back still open to it, so that the next
    // attempt, on whichever connection, looks the master up again.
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
    void retire_locked(const std::string& address, const Connection& reporter);

    std::vector<std::unique_ptr<Connection>> connections;  // fixed after construction
    std::deque<Connection*> pool;                          // the idle ones
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    // Borrowed connections to close when they come back, if still open to
    // the address named (a demoted master's).
    std::unordered_map<const Connection*, std::string> retire_on_return;
    bool closed = false;
};

}  // namespace vorn
