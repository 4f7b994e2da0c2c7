#pragma once

#include <string>

namespace vorn {

// A server's host and TCP port.
struct NodeAddress {
    std::string host;
    int port = 0;

    friend bool operator==(const NodeAddress& a, const NodeAddress& b) { return a.port == b.port && a.host == b.host; }
    friend bool operator!=(const NodeAddress& a, const NodeAddress& b) { return !(a == b); }
};

}  // namespace vorn
