#pragma once

#include <string>

struct redisContext;

namespace vorn {

// Where and how the client's connections are opened.
struct Endpoint {
    std::string host;
    int port;
    int timeout_ms;  // bounds the opening of a connection only
};

// Opens one blocking connection. The connect timeout applies to the opening
// alone: commands on the returned handle wait for their reply without limit.
// Throws std::runtime_error "Redis Connection Failed: {}".
redisContext* open_connection(const Endpoint& endpoint);

// True when the handle cannot carry a command: the library has flagged an
// error on it, the peer has closed it, or bytes nobody asked for are waiting
// on it or sit unparsed in its read buffer. Looks only at local state and
// never blocks.
bool connection_is_broken(redisContext* ctx);

// Reopens a broken handle in place, to the address and with the connect
// timeout it was first opened with, so the pool keeps the same pointer.
// Throws std::runtime_error "Redis Connection Failed: {}" when the server
// cannot be reached; the handle then stays flagged and is tried again the
// next time it is borrowed.
void reopen_connection(redisContext* ctx);

}  // namespace vorn
