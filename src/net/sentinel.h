#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "net/connect_options.h"
#include "net/errors.h"
#include "net/node_address.h"
#include "net/request_encoder.h"
#include "net/url.h"

namespace vorn {

// A Redis Sentinel deployment: the sentinels to ask, the name of the service
// they watch, and how to log in to the sentinels (the master's own login is
// in the connect options).
struct SentinelConfig {
    std::vector<NodeAddress> sentinels;
    std::string service_name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // The index of the sentinel that named the master last: the next lookup
    // asks it first, so a sentinel that is down costs one wait, not one per
    // connection. Shared by the copies of this config.
    std::shared_ptr<std::atomic<size_t>> first = std::make_shared<std::atomic<size_t>>(0);
};

// Whether the URL's scheme is redis+sentinel:// or rediss+sentinel://.
bool is_sentinel_url(const std::string& url);

// A Sentinel URL taken apart:
//   redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service_name[/db]
//       [?sentinel_username=U&sentinel_password=P]
//   rediss+sentinel://...  (TLS to the sentinels and the master)
// The credentials before '@' are the master's, the query's the sentinels';
// a sentinel's port defaults to 26379. `master` holds what a redis:// URL
// would (TLS, credentials, database) and no hosts. Throws
// std::invalid_argument naming the part that is wrong, never a credential.
struct ParsedSentinelUrl {
    SentinelConfig sentinel;
    ParsedUrl master;
};
ParsedSentinelUrl parse_sentinel_url(const std::string& url);

// The master a lookup found, and the sentinels that answered on the way
// ("host:port", in the order asked).
struct MasterFound {
    NodeAddress master;
    std::vector<std::string> answered;
};

// The progress of one lookup of the master, for whoever does the exchanges
// (find_master below blocks; the asyncio client's lookup does not): which
// sentinel to ask next, starting with the one that named the master last,
// what each one said, and when to give up. A round in which a sentinel named
// an address that turned out stale (a replica, an address that cannot be
// reached) is followed by one more, after kRoundPauseMs.
class MasterSearch {
public:
    static constexpr int kRoundPauseMs = 100;

    explicit MasterSearch(const SentinelConfig& config);

    // The next sentinel of this round to ask, or nullptr when the round is
    // over.
    const NodeAddress* next();
    // After a round is over: whether to pause and start another one.
    bool another_round();

    // What the sentinel next() gave said: nothing (it could not be reached,
    // refused the login or failed: `error`), or the address of the master,
    // or that it does not know the service. Returns whether there is an
    // address to check with ROLE.
    void sentinel_failed(const std::string& error);
    bool sentinel_answered(const std::optional<NodeAddress>& address);
    // What ROLE on that address gave: a failure, or its role. Returns
    // whether the lookup has found the master (found() says which).
    void role_failed(const std::string& error);
    bool role_answered(const std::string& role);

    const MasterFound& found() const { return found_; }
    // ConnectionError "No master for service ...", listing every sentinel
    // asked and what it said.
    ConnectionError failure() const;

private:
    const SentinelConfig* config_;
    int round_ = 0;
    size_t start_ = 0;
    size_t step_ = 0;
    size_t index_ = 0;
    bool stale_ = false;
    std::string name_;
    NodeAddress address_;
    std::vector<std::string> said_;
    MasterFound found_;
};

// Finds the master of `config`'s service: asks the sentinels in turn
// (SENTINEL GET-MASTER-ADDR-BY-NAME), starting with the one that named the
// master last, skipping any that cannot be reached,
// refuse the login or do not know the service, and checks with ROLE, logged
// in as `master_options` says, that the address named is a master; a stale
// answer (a replica, an address that cannot be reached) sends it on to the
// next sentinel, and a round with a stale answer is tried once more.
// `master_options` also gives the timeouts, TLS and the interrupt check of
// every connection it opens. Throws ConnectionError "No master for
// service ...", listing every sentinel asked and what it said; a master
// that refuses the login throws AuthenticationError.
MasterFound find_master(const SentinelConfig& config, const ConnectOptions& master_options);

// `options` (a Sentinel client's) with the host and port of the master that
// find_master finds now: what one of its connections opens.
ConnectOptions master_connect_target(const ConnectOptions& options);

// The pieces of the lookup, for a client that talks to the servers itself.

// SENTINEL GET-MASTER-ADDR-BY-NAME service_name.
void add_get_master_addr(RequestEncoder& request, const std::string& service_name);
// The address a sentinel named, or nullopt when it does not know the
// service. Throws the error reply's exception (RedisError for other shapes).
std::optional<NodeAddress> decode_master_addr_reply(const redisReply& reply);
// ROLE's first element ("master", "slave", "sentinel"); throws the error
// reply's exception.
std::string decode_role_reply(const redisReply& reply);

// The options of one connection to a sentinel, or to the address a sentinel
// named, made from the master's options.
ConnectOptions sentinel_connect_options(const SentinelConfig& config, const NodeAddress& sentinel,
                                        const ConnectOptions& master_options);
ConnectOptions master_connect_options(const NodeAddress& master, const ConnectOptions& master_options);

// For a Sentinel client: whether an error reply says that the server is no
// longer the master (READONLY), after which the connection is dropped and the
// master looked up again.
bool is_demoted_master_reply(const redisReply& reply);

}  // namespace vorn
