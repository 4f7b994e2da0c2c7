#pragma once

#include <string>

namespace vorn {

class Connection;

// Sends PING on `connection` and returns the status it answered ("PONG"),
// or "UNKNOWN" for a reply of another shape. An error reply is thrown as
// its exception, with its text as the message.
std::string send_ping(Connection& connection);

}  // namespace vorn
