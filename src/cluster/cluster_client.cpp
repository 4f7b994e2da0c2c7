/*
 * Routes script calls to the cluster node that serves their keys, and runs PING and script loading
 * on the masters one after another. A routed call hashes its keys to a slot, asks the topology for
 * the owner, sends EVALSHA there and then loads a missing script, follows a redirection or decodes
 * the reply. Retries wrap that whole sequence, so a new attempt picks its node afresh. The
 * topology is shared by all calls of a process and is fetched through current_topology(), which
 * gives a forked child its own.
 */
#include "cluster/cluster_client.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "client/ping.h"
#include "client/retry.h"
#include "cluster/redirect.h"
#include "cluster/slot.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "net/request_encoder.h"

namespace vorn {

namespace {

// The masters, the slot map read first when none is known.
std::vector<std::shared_ptr<ClusterNode>> masters_of(Topology& nodes) {
    // Shared pointers keep these nodes alive for the caller's loop even if the topology drops one
    // meanwhile.
    std::vector<std::shared_ptr<ClusterNode>> masters = nodes.masters();
    if (masters.empty()) {
        nodes.refresh();
        masters = nodes.masters();
    }
    return masters;
}

// The master serving `slot` (any master for -1), the slot map read first
// when none is known.
std::shared_ptr<ClusterNode> serving(Topology& nodes, int slot) {
    // Runs again after the refresh, so the second lookup sees the new map; a node still missing
    // then is reported as a ConnectionError.
    auto find = [&] { return slot >= 0 ? nodes.owner(slot) : nodes.any_master(); };
    std::shared_ptr<ClusterNode> node = find();
    if (!node) {
        nodes.refresh();
        node = find();
        if (!node) {
            throw ConnectionError(fmt::format("Redis Connection Failed: no cluster node serves slot {}", slot));
        }
    }
    return node;
}

bool is_noscript(const redisReply& reply) {
    // The type is checked first: a script may return ordinary text starting with the same word.
    return reply.type == REDIS_REPLY_ERROR && error_code_is(std::string_view(reply.str, reply.len), "NOSCRIPT");
}

}  // namespace

// EVALSHA as sent to a node: alone, or after ASKING in the same write.
class RedisClusterClient::EvalRequest {
public:
    // The command is encoded once here, and the same bytes serve every retry and redirection of
    // the call.
    EvalRequest(const std::string& sha, const std::vector<std::string>& keys, const std::vector<int64_t>& args)
        : command(eval_sha_argc(keys, args)) {
        add_eval_sha(command, sha, keys, args);
    }
    std::string_view plain() const { return std::string_view(command.data(), command.size()); }
    std::string_view asking() {
        // Built at most once and not changed afterwards, so views handed out earlier stay valid as
        // long as this object lives.
        if (asked.empty()) {
            asked.reserve(kAsking.size() + command.size());
            asked.append(kAsking).append(plain());
        }
        return asked;
    }

private:
    RequestEncoder command;
    std::string asked;  // made at the first ASK
};

// The topology is built from the four members before it, so it must stay declared after them in
// the class.
RedisClusterClient::RedisClusterClient(std::vector<NodeAddress> seed_nodes, const ClientOptions& client_options)
    : seeds(std::move(seed_nodes)),
      options(checked_connect_options(client_options)),
      pool_size(client_options.pool_size),
      log(Log::for_client(client_options.log_file, client_options.enable_console_logging)),
      topology(std::make_unique<Topology>(seeds, options, pool_size, log)) {
    log.debug("Initializing RedisClusterClient with {} seed nodes, pool_size={} per node", seeds.size(), pool_size);
    // The first map is read under the retry policy: up to three tries, with pauses of 50 and 100
    // ms between them. If the last one fails the constructor throws and there is no client.
    execute_with_retry(log, [this] { current_topology().refresh(); });
}

RedisClusterClient::~RedisClusterClient() = default;

void RedisClusterClient::log_adoption(pid_t parent, pid_t me) const {
    log.warn("Process {} inherited a cluster client's connections from process {}: dropped them unused, opening new "
             "ones", me, parent);
}

void RedisClusterClient::close() { current_topology().close(); }

template <typename Attempt>
void RedisClusterClient::on_every_master(Attempt&& attempt) {
    // Masters are visited in sequence, each with its own three tries. The first one that fails for
    // good ends the loop, so the masters after it are not reached.
    for (const auto& node : masters_of(current_topology())) {
        try {
            execute_on(node->pool, log, attempt);
        } catch (RedisError& e) {
            // The exception is caught by reference and edited in place; the bare throw then passes
            // on the same object with its derived type intact.
            e.prepend(node->describe() + ": ");
            throw;
        }
    }
}

std::string RedisClusterClient::ping() {
    log.debug("Executing PING command");
    on_every_master([](Connection& connection) {
        const std::string answer = send_ping(connection);
        // send_ping returns a text for odd replies too, so anything but PONG is turned into a
        // failure here, for example "PING answered UNKNOWN".
        if (answer != "PONG") {
            throw RedisError("PING answered " + answer);
        }
    });
    return "PONG";
}

std::string RedisClusterClient::load_script(const std::string& script) {
    log.debug("load_script: content_len={}", script.size());
    std::string digest;
    // Each master overwrites the digest. The values agree, because Redis derives it from the
    // script text alone.
    on_every_master([&](Connection& connection) { digest = send_script_load(connection, script, log); });
    return digest;
}

// Makes a single try on a single node. Retrying is left to route, which can then choose a
// different node.
template <typename Exchange>
auto RedisClusterClient::on_node(ClusterNode& node, bool& stale_map, Exchange&& exchange)
    -> decltype(exchange(std::declval<Connection&>())) {
    try {
        // The guard lives inside the try block, so the connection is back in the pool before the
        // handler below runs.
        ConnectionGuard guard(node.pool, log);
        return exchange(guard.get());
    } catch (const ConnectionError& e) {
        // The node may be gone: read the map again before the next try.
        stale_map = e.retryable();
        // Rethrown so that the retry loop around the call still decides whether to go on.
        throw;
    }
}

ReplyPtr RedisClusterClient::send(ClusterNode& node, EvalRequest& request, bool ask, bool& stale_map) {
    return on_node(node, stale_map, [&](Connection& connection) {
        // The server answers ASKING with a reply of its own, ahead of the one to EVALSHA; the
        // final 1 accounts for it.
        return connection.exchange(ask ? request.asking() : request.plain(),
                                   "Redis EVALSHA command failed (Network error?)", ask ? 1 : 0);
    });
}

void RedisClusterClient::reload(ClusterNode& node, const std::string& script, bool& stale_map) {
    // Script caches are per node: a promoted replica, or the target of an
    // ASK, may never have seen it.
    log.warn("NOSCRIPT received from {}, re-loading script...", node.describe());
    on_node(node, stale_map, [&](Connection& connection) { send_script_load(connection, script, log); });
}

std::shared_ptr<ClusterNode> RedisClusterClient::follow(Topology& nodes, const Redirect& redirect,
                                                       const NodeAddress& target, bool& ask) {
    if (redirect.kind == Redirect::Kind::Moved) {
        // The slot's new owner is recorded before the whole map is read again. The call then goes
        // to the target named in the redirection, whatever the refreshed map says.
        nodes.moved(redirect.slot, target);
        nodes.refresh();
        // A MOVED can follow an ASK within one call; the new owner needs no ASKING.
        ask = false;
    } else {
        // The map is left alone: during a migration the slot still belongs to the node that
        // answered ASK.
        ask = true;
    }
    return nodes.node(target);
}

template <typename Decode>
auto RedisClusterClient::route(const std::string& sha, const std::vector<std::string>& keys,
                               const std::vector<int64_t>& args, const std::string* script, Decode decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
    const int slot = keys_hash_slot(keys);
    log_eval_sha(log, keys.size(), args.size(), sha);
    EvalRequest request(sha, keys, args);
    // Declared outside the lambda so that a connection lost in one attempt is remembered by the
    // next.
    bool stale_map = false;
    return execute_with_retry(log, [&] {
        Topology& nodes = current_topology();
        // Reads the flag and clears it in one step, so one lost connection asks for one refresh.
        if (std::exchange(stale_map, false)) {
            nodes.refresh();
        }
        std::shared_ptr<ClusterNode> node = serving(nodes, slot);
        // These three start over with each attempt, since a retry begins again at the slot's
        // owner.
        bool ask = false;
        bool reloaded = false;
        int redirections = 0;
        for (;;) {
            ReplyPtr reply = send(*node, request, ask, stale_map);
            if (script != nullptr && !reloaded && is_noscript(*reply)) {
                reload(*node, *script, stale_map);
                reloaded = true;
                // The resend keeps the node and the ask flag: ASKING covers one command only, so
                // after an ASK it has to be sent again.
                continue;
            }
            const std::optional<Redirect> redirect = reply_redirect(*reply);
            if (!redirect) {
                // Decoding happens while the reply is still owned here, so the result must not
                // point into it.
                return decode(*reply);
            }
            // Worked out from the node that answered, so it has to come before node is replaced
            // below.
            const NodeAddress target = redirect_target(node->address, *redirect);
            // Counted before the comparison: exactly kMaxRedirections are followed in an attempt,
            // and the next one throws.
            if (++redirections > kMaxRedirections) {
                throw redirect_loop(slot, node->describe(), target);
            }
            node = follow(nodes, *redirect, target, ask);
        }
    });
}

namespace {

ScriptResult pair_reply(const redisReply& reply) { return decode_script_reply(reply); }
std::vector<int64_t> ints_reply(const redisReply& reply) { return decode_script_ints_reply(reply); }

}  // namespace

ScriptResult RedisClusterClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                          const std::vector<int64_t>& args) {
    // With no script text there is nothing to load, so a NOSCRIPT reply goes to the decoder like
    // other errors.
    return route(sha, keys, args, nullptr, pair_reply);
}

ScriptResult RedisClusterClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                             const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                             const std::string& key_prefix) {
    // Keys are derived before routing because the slot must be that of the keys as sent.
    // script_sha must be the digest of script_content, since the call is resent under script_sha
    // after a load.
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
    // The derived keys are a temporary that lasts until route returns, which covers the references
    // route keeps to them across retries.
    return route(script_sha, derive_keys(keys, key_prefix), args, &script_content, ints_reply);
}

}  // namespace vorn
