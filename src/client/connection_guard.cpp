/*
 * Ties one pooled connection to a scope: the constructor acquires it and makes it usable, the
 * destructor hands it back.
 */
#include "client/connection_guard.h"

#include "logging/logging.h"
#include "net/connection_pool.h"

namespace vorn {

namespace {

// Opens a connection that is closed, reopens one that is broken.
void make_ready(Connection& connection, const Log& log) {
    if (connection.is_open() && !connection.is_broken()) {
        return;
    }
    // Taken before close() and open(), which can change the answers; a first opening is not
    // logged.
    const bool reopening = connection.is_open() || connection.was_opened();
    connection.close();
    connection.open();
    if (reopening) {
        log.warn("Reopened broken connection to {}", connection.describe());
    }
}

}  // namespace

ConnectionGuard::ConnectionGuard(ConnectionPool& pool, const Log& log) : pool(&pool), connection(&pool.acquire()) {
    try {
        make_ready(*connection, log);
    } catch (...) {
        // No destructor runs for a constructor that throws, so the connection is returned here.
        pool.release(*connection);
        throw;
    }
}

ConnectionGuard::~ConnectionGuard() { pool->release(*connection); }

}  // namespace vorn
