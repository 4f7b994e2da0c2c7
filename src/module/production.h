#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/redis_client.h"
#include "cluster/cluster_client.h"

namespace vorn {

extern const char* const kFromUrlDoc;
extern const char* const kClusterFromUrlDoc;

// RedisClient.from_url: a client for the server a URL names, whose calls
// wait without the interpreter lock and can be interrupted by Ctrl-C.
std::unique_ptr<RedisClient> client_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                             std::optional<int> command_timeout_ms,
                                             std::optional<std::string> log_file, bool enable_console_logging,
                                             std::optional<std::string> ssl_ca_certs,
                                             std::optional<std::string> ssl_certfile,
                                             std::optional<std::string> ssl_keyfile);

// RedisClusterClient.from_url: a client for the cluster that the URL's seed
// nodes belong to.
std::unique_ptr<RedisClusterClient> cluster_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                                     std::optional<int> command_timeout_ms,
                                                     std::optional<std::string> log_file,
                                                     bool enable_console_logging,
                                                     std::optional<std::string> ssl_ca_certs,
                                             std::optional<std::string> ssl_certfile,
                                             std::optional<std::string> ssl_keyfile);

}  // namespace vorn
