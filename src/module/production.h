#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/connect_options.h"
#include "client/redis_client.h"
#include "client/url.h"
#include "cluster/cluster_client.h"

namespace vorn {

extern const char* const kFromUrlDoc;
extern const char* const kClusterFromUrlDoc;

// The connection options of a production client for `parsed`, checked:
// polled waits, keepalive, the timeouts and TLS as asked.
ConnectOptions production_options(const ParsedUrl& parsed, int connect_timeout_ms,
                                  std::optional<int> command_timeout_ms,
                                  const std::optional<std::string>& ssl_ca_certs);
// Throws std::invalid_argument for a pool of fewer than one connection.
void check_pool_size(int pool_size);

// RedisClient.from_url: a client for the server a URL names, whose calls
// wait without the interpreter lock and can be interrupted by Ctrl-C.
std::unique_ptr<RedisClient> client_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                             std::optional<int> command_timeout_ms,
                                             std::optional<std::string> log_file, bool enable_console_logging,
                                             std::optional<std::string> ssl_ca_certs);

// RedisClusterClient.from_url: a client for the cluster that the URL's seed
// nodes belong to.
std::unique_ptr<RedisClusterClient> cluster_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                                     std::optional<int> command_timeout_ms,
                                                     std::optional<std::string> log_file,
                                                     bool enable_console_logging,
                                                     std::optional<std::string> ssl_ca_certs);

}  // namespace vorn
