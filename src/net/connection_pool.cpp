#include "net/connection_pool.h"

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
    if (closed) {
        throw ClientClosedError();
    }
    Connection* connection = pool.front();
    pool.pop_front();
    return *connection;
}

void ConnectionPool::release(Connection& connection) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (closed) {
        connection.close();
    }
    pool.push_back(&connection);
    pool_cv.notify_one();
}

void ConnectionPool::close() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    closed = true;
    for (Connection* connection : pool) {
        connection->close();
    }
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
