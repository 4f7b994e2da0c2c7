#pragma once

#include <string>

#include <hiredis/hiredis.h>

namespace vorn {

class Connection;

// The status text of a reply to PING ("PONG"), or "UNKNOWN" for a reply of
// another shape; an error reply is thrown as its exception.
std::string decode_ping_reply(const redisReply& reply);

// Sends PING on `connection` and returns the status it answered ("PONG"),
// or "UNKNOWN" for a reply of another shape. An error reply is thrown as
// its exception, with its text as the message.
std::string send_ping(Connection& connection);

}  // namespace vorn
