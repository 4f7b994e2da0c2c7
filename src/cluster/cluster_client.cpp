#include "cluster/cluster_client.h"

#include <stdexcept>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "client/error_reply.h"
#include "client/errors.h"
#include "client/request_encoder.h"
#include "client/retry.h"
#include "cluster/redirect.h"
#include "cluster/slot.h"

namespace vorn {

namespace {

constexpr int kMaxRedirections = 5;

// Sent more than kMaxRedirections times from node to node: the cluster
// disagrees with itself, and trying again soon would only go round again.
class RedirectLoopError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
    bool retryable() const override { return false; }
};

// The slot every key of the call lives in, or -1 for a call without keys.
int slot_of(const std::vector<std::string>& keys) {
    int slot = -1;
    for (size_t i = 0; i < keys.size(); ++i) {
        const int here = key_hash_slot(keys[i]);
        if (slot >= 0 && here != slot) {
            throw std::invalid_argument(fmt::format(
                "the keys of one call must hash to one cluster slot: key 0 is in slot {}, key {} in slot {}", slot, i,
                here));
        }
        slot = here;
    }
    return slot;
}

// The same failure, its message prefixed with the node it came from.
[[noreturn]] void rethrow_naming(const ClusterNode& node) {
    const std::string where = node.describe() + ": ";
    try {
        throw;
    } catch (const TimeoutError& e) {
        throw TimeoutError(where + e.what());
    } catch (const ConnectionError& e) {
        throw ConnectionError(where + e.what());
    } catch (const AuthenticationError& e) {
        throw AuthenticationError(where + e.what());
    } catch (const ResponseError& e) {
        throw ResponseError(where + e.what(), e.retryable());
    } catch (const RedisError& e) {
        throw RedisError(where + e.what());
    }
}

}  // namespace

RedisClusterClient::RedisClusterClient(ClusterConfig config)
    : seeds(std::move(config.seeds)),
      options(std::move(config.options)),
      pool_size(config.pool_size),
      log(Log::for_client(config.log_file, config.enable_console_logging)),
      topology(std::make_unique<Topology>(seeds, options, pool_size, log)) {
    log.debug("Initializing RedisClusterClient with {} seed nodes, pool_size={} per node", seeds.size(), pool_size);
    execute_with_retry(log, [this] { current_topology().refresh(); });
}

RedisClusterClient::~RedisClusterClient() = default;

void RedisClusterClient::log_adoption(pid_t parent, pid_t me) const {
    log.warn("Process {} inherited a cluster client's connections from process {}: dropped them unused, opening new "
             "ones", me, parent);
}

void RedisClusterClient::close() { current_topology().close(); }

std::string RedisClusterClient::ping() {
    log.debug("Executing PING command");
    Topology& nodes = current_topology();
    std::vector<std::shared_ptr<ClusterNode>> masters = nodes.masters();
    if (masters.empty()) {
        nodes.refresh();
        masters = nodes.masters();
    }
    for (const auto& node : masters) {
        try {
            const std::string answer = execute_with_retry(log, [&] {
                ConnectionGuard guard(node->pool, log);
                RequestEncoder request(1);
                request.add("PING");
                ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                                      "Redis command failed (Network error?)");
                return decode_ping_reply(*reply);
            });
            if (answer != "PONG") {
                throw RedisError(fmt::format("{}: PING answered {}", node->describe(), answer));
            }
        } catch (const Interrupted&) {
            throw;
        } catch (const RedisError& e) {
            if (std::string_view(e.what()).rfind(node->describe() + ": ", 0) == 0) {
                throw;
            }
            rethrow_naming(*node);
        }
    }
    return "PONG";
}

std::string RedisClusterClient::load_script(const std::string& script) {
    log.debug("load_script: content_len={}", script.size());
    Topology& nodes = current_topology();
    std::vector<std::shared_ptr<ClusterNode>> masters = nodes.masters();
    if (masters.empty()) {
        nodes.refresh();
        masters = nodes.masters();
    }
    std::string digest;
    for (const auto& node : masters) {
        try {
            digest = execute_with_retry(log, [&] {
                ConnectionGuard guard(node->pool, log);
                RequestEncoder request(3);
                add_script_load(request, script);
                ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                                      "Redis SCRIPT LOAD command failed (Network error?)");
                return decode_script_load_reply(*reply, log);
            });
        } catch (const RedisError&) {
            rethrow_naming(*node);
        }
    }
    return digest;
}

template <typename Decode>
auto RedisClusterClient::route(const std::string& sha, const std::vector<std::string>& keys,
                               const std::vector<int64_t>& args, const std::string* script, Decode decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
    const int slot = slot_of(keys);
    log_eval_sha(log, keys.size(), args.size(), sha);

    RequestEncoder asking(1);
    asking.add("ASKING");
    RequestEncoder command(eval_sha_argc(keys, args));
    add_eval_sha(command, sha, keys, args);
    const std::string_view plain(command.data(), command.size());
    std::string asked;  // ASKING and the command in one write

    bool stale_map = false;
    return execute_with_retry(log, [&] {
        Topology& nodes = current_topology();
        if (stale_map) {
            stale_map = false;
            nodes.refresh();
        }
        std::shared_ptr<ClusterNode> node = slot >= 0 ? nodes.owner(slot) : nodes.any_master();
        if (!node) {
            nodes.refresh();
            node = slot >= 0 ? nodes.owner(slot) : nodes.any_master();
            if (!node) {
                throw ConnectionError(fmt::format("Redis Connection Failed: no cluster node serves slot {}", slot));
            }
        }
        bool ask = false;
        bool reloaded = false;
        int redirections = 0;
        for (;;) {
            ReplyPtr reply;
            try {
                ConnectionGuard guard(node->pool, log);
                if (ask && asked.empty()) {
                    asked.assign(asking.data(), asking.size());
                    asked.append(plain);
                }
                reply = guard.get().exchange(ask ? std::string_view(asked) : plain,
                                             "Redis EVALSHA command failed (Network error?)", ask ? 1 : 0);
                if (reply->type == REDIS_REPLY_ERROR && script != nullptr && !reloaded &&
                    error_code_is(std::string_view(reply->str, reply->len), "NOSCRIPT")) {
                    // Script caches are per node: a promoted replica, or the
                    // target of an ASK, may never have seen it.
                    log.warn("NOSCRIPT received from {}, re-loading script...", node->describe());
                    RequestEncoder load(3);
                    add_script_load(load, *script);
                    ReplyPtr loaded = guard.get().exchange(std::string_view(load.data(), load.size()),
                                                           "Redis SCRIPT LOAD command failed (Network error?)");
                    decode_script_load_reply(*loaded, log);
                    reloaded = true;
                    continue;
                }
            } catch (const ConnectionError& e) {
                // The node may be gone: read the map again before the next try.
                stale_map = e.retryable();
                throw;
            }
            if (reply->type == REDIS_REPLY_ERROR) {
                if (std::optional<Redirect> redirect = parse_redirect(std::string_view(reply->str, reply->len))) {
                    if (++redirections > kMaxRedirections) {
                        throw RedirectLoopError(fmt::format(
                            "Redirection loop: slot {} was redirected {} times without an answer, last by {} to "
                            "{}:{}",
                            slot, kMaxRedirections, node->describe(),
                            redirect->host.empty() ? node->address.host : redirect->host, redirect->port));
                    }
                    const NodeAddress target{redirect->host.empty() ? node->address.host : redirect->host,
                                             redirect->port};
                    if (redirect->kind == Redirect::Kind::Moved) {
                        nodes.moved(redirect->slot, target);
                        nodes.refresh();
                        ask = false;
                    } else {
                        ask = true;
                    }
                    node = nodes.node(target);
                    continue;
                }
            }
            return decode(*reply);
        }
    });
}

namespace {

ScriptResult pair_reply(const redisReply& reply) { return decode_script_reply(reply); }
std::vector<int64_t> ints_reply(const redisReply& reply) { return decode_script_ints_reply(reply); }

}  // namespace

ScriptResult RedisClusterClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                          const std::vector<int64_t>& args) {
    return route(sha, keys, args, nullptr, pair_reply);
}

ScriptResult RedisClusterClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                             const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                             const std::string& key_prefix) {
    return route(script_sha, derive_keys(keys, key_prefix), args, &script_content, pair_reply);
}

std::vector<int64_t> RedisClusterClient::eval_sha_ints(const std::string& sha, const std::vector<std::string>& keys,
                                                       const std::vector<int64_t>& args) {
    return route(sha, keys, args, nullptr, ints_reply);
}

std::vector<int64_t> RedisClusterClient::eval_script_ints(const std::string& script_sha,
                                                          const std::string& script_content,
                                                          const std::vector<std::string>& keys,
                                                          const std::vector<int64_t>& args,
                                                          const std::string& key_prefix) {
    return route(script_sha, derive_keys(keys, key_prefix), args, &script_content, ints_reply);
}

}  // namespace vorn
