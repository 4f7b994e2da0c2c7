/*
 * Lends connections out through a queue of idle ones: acquire() takes the front or waits,
 * release() puts a connection at the back and wakes one waiter. One mutex guards the queue, the
 * closed flag and the retirement notes. A borrowed connection is left to its borrower, so closing
 * or retiring it is put off until release().
 */
#include "net/connection_pool.h"

#include <algorithm>
#include <optional>

#include "net/errors.h"

namespace vorn {

ConnectionPool::ConnectionPool(const ConnectOptions& options, size_t size) {
    connections.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        connections.push_back(std::make_unique<Connection>(options));
        pool.push_back(connections.back().get());
    }
}

void ConnectionPool::open_all() {
    for (const auto& connection : connections) {
        connection->open();
    }
}

Connection& ConnectionPool::acquire() {
    std::unique_lock<std::mutex> lock(pool_mutex);
    pool_cv.wait(lock, [this] { return !pool.empty() || closed; });
    // Tested before the queue is used, since close() leaves the idle connections queued and a
    // waiter must not get one of them.
    if (closed) {
        throw ClientClosedError();
    }
    Connection* connection = pool.front();
    pool.pop_front();
    return *connection;
}

void ConnectionPool::release(Connection& connection) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (const std::optional<std::string> demoted = connection.take_demoted()) {
        retire_locked(*demoted, connection);
    }
    if (!retire_on_return.empty()) {
        const auto it = retire_on_return.find(&connection);
        if (it != retire_on_return.end()) {
            // The borrower may have reopened it to another address meanwhile; then only the note
            // is dropped and the connection stays open.
            if (connection.is_open() && connection.describe() == it->second) {
                connection.close();
            }
            retire_on_return.erase(it);
        }
    }
    if (closed) {
        connection.close();
    }
    pool.push_back(&connection);
    pool_cv.notify_one();
}

// Call with pool_mutex held.
void ConnectionPool::retire_locked(const std::string& address, const Connection& reporter) {
    for (const auto& owned : connections) {
        Connection* connection = owned.get();
        if (connection == &reporter) {
            continue;
        }
        if (std::find(pool.begin(), pool.end(), connection) == pool.end()) {
            // Borrowed: its borrower owns its state until it comes back.
            retire_on_return[connection] = address;
        } else if (connection->is_open() && connection->describe() == address) {
            connection->close();
        }
    }
}

void ConnectionPool::close() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    closed = true;
    for (Connection* connection : pool) {
        connection->close();
    }
    // Every waiter has to wake to throw; notify_one() could leave the others asleep.
    pool_cv.notify_all();
}

void ConnectionPool::drop_inherited() noexcept {
    // The list of connections never changes after construction, so reading
    // it needs no lock.
    for (const auto& connection : connections) {
        connection->abandon();
    }
}

}  // namespace vorn
