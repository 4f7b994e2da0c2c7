#pragma once

// Redirections a cluster node answers with instead of running a command.

#include <optional>
#include <string>
#include <string_view>

#include "net/errors.h"
#include "net/node_address.h"

struct redisReply;

namespace vorn {

struct Redirect {
    enum class Kind {
        Moved,  // the slot now lives at the named node: update the map, resend
        Ask,    // this one command goes to the named node after ASKING; the map stays
    };
    Kind kind;
    int slot;          // 0..16383
    std::string host;  // empty: the host of the node that sent the redirection
    int port;          // 1..65535
};

// Parses the text of an error reply (without the leading '-'), such as
// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381". The address is
// split at its last ':', so an IPv6 host comes out whole ("MOVED 1 ::1:7000"
// is host "::1", port 7000); a host in brackets ("[::1]:7000") loses them.
// An empty host (":6381", sent by nodes whose preferred endpoint type is
// unknown-endpoint) is kept empty for the caller to fill in.
//
// Anything else gives nullopt and never throws: another error, a missing or
// extra field, a slot outside 0..16383, a port outside 1..65535, signs,
// spaces or control bytes where they do not belong.
std::optional<Redirect> parse_redirect(std::string_view error_text);

// The redirection `reply` is, if it is one.
std::optional<Redirect> reply_redirect(const redisReply& reply);

// Where a redirection sent by the node at `from` points: an empty host is
// `from`'s own.
NodeAddress redirect_target(const NodeAddress& from, const Redirect& redirect);

// ASKING, encoded: sent in the same write just before a command that
// follows an ASK.
constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";

// How many redirections one attempt follows before giving up.
constexpr int kMaxRedirections = 5;

// Sent more than kMaxRedirections times from node to node: the cluster
// disagrees with itself, and trying again soon would only go round again.
class RedirectLoopError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
    bool retryable() const override { return false; }
};

// The failure of an attempt whose last redirection, sent by `from`, would
// have been one too many.
RedirectLoopError redirect_loop(int slot, const std::string& from, const NodeAddress& target);

}  // namespace vorn
