#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_options.h"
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

// The files a TLS client is given: CA certificates, its own certificate and
// that certificate's key.
struct TlsFiles {
    std::optional<std::string> ca_certs;
    std::optional<std::string> certfile;
    std::optional<std::string> keyfile;
};

// The options of a client of the one server (not a cluster) that `url`
// names, with from_url's keywords; checked when the client is made from
// them (checked_connect_options).
ClientOptions server_url_options(const std::string& url, int pool_size, int connect_timeout_ms,
                                 std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                 bool enable_console_logging, TlsFiles tls_files);

// find_sentinel_master: the master a redis+sentinel:// URL leads to now, as
// ((host, port), [the sentinels that answered]); waits without the
// interpreter lock.
extern const char* const kFindSentinelMasterDoc;
std::pair<std::pair<std::string, int>, std::vector<std::string>> find_sentinel_master(
    const std::string& url, int connect_timeout_ms, std::optional<std::string> ssl_ca_certs);

// The seed nodes and options of a client of the cluster that `url` names,
// with from_url's keywords.
struct ClusterUrlOptions {
    std::vector<NodeAddress> seeds;
    ClientOptions options;
};
ClusterUrlOptions cluster_url_options(const std::string& url, int pool_size, int connect_timeout_ms,
                                      std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                      bool enable_console_logging, TlsFiles tls_files);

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
