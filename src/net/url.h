#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/node_address.h"

namespace vorn {

// A connection URL taken apart:
//   redis://[[username]:password@]host[:port][,host[:port]...][/db]
//   rediss://...  (TLS)
//   unix://[[username]:password@]/path/to/socket[?db=N]
// with percent-encoded user names, passwords and paths, and IPv6 hosts in
// brackets.
struct ParsedUrl {
    bool tls = false;
    std::vector<NodeAddress> nodes;  // empty for a Unix socket
    std::string unix_path;
    std::optional<std::string> username;
    std::optional<std::string> password;
    int db = 0;
};

// Throws std::invalid_argument naming the part of the URL that is wrong. The
// message never repeats the user name or the password. More than one host is
// accepted only when `many_hosts` is set.
ParsedUrl parse_url(const std::string& url, bool many_hosts);

// `text` with its %XX escapes decoded; throws std::invalid_argument "bad
// percent-encoding in the <part>" (never repeating the text).
std::string percent_decoded(std::string_view text, const char* part);

}  // namespace vorn
