#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "aio/client.h"
#include "aio/python_errors.h"
#include "aio/reply_decode.h"
#include "cluster/cluster_slots.h"
#include "logging/logging.h"
#include "net/connect_options.h"
#include "net/node_address.h"

namespace vorn {

// One node of the cluster and the asyncio client of it.
struct AioClusterNode {
    NodeAddress address;
    std::string name;  // as log lines and messages name it
    std::shared_ptr<AioClient> client;
};

// An asyncio client of a Redis Cluster: an AioClient per node, all served on
// the event loop the client is used on, and the map of which master serves
// each hash slot. The map is read (CLUSTER SLOTS) on first use, and again
// after a MOVED or a lost connection, as a request like any other: the loop
// never waits for it, and calls that need it wait for it together.
class AioClusterClient : public std::enable_shared_from_this<AioClusterClient> {
public:
    using Then = std::function<void(std::exception_ptr)>;

    AioClusterClient(std::vector<NodeAddress> seeds, ConnectOptions base, size_t pool_size, Log log,
                     std::shared_ptr<const PythonErrors> errors, py::object get_running_loop,
                     size_t max_in_flight = kDefaultMaxInFlight);
    ~AioClusterClient();

    AioClusterClient(const AioClusterClient&) = delete;
    AioClusterClient& operator=(const AioClusterClient&) = delete;

    // EVALSHA (`request`) where slot `slot` lives (-1: a master in turn);
    // with a script source, a node that answers NOSCRIPT gets it loaded and
    // the call is sent again there. The future of the call.
    py::object route(ReplyKind kind, int slot, std::string request, std::string script);
    // `request` on every master; the future of the first master's answer,
    // or of the first failure, its message after the node's name. PING
    // (kind status) must be answered PONG by each.
    py::object on_every_master(ReplyKind kind, std::string request);

    // The master serving `slot` (a master in turn for -1), or null when none
    // is known.
    std::shared_ptr<AioClusterNode> serving(int slot);
    std::vector<std::shared_ptr<AioClusterNode>> masters() const { return masters_; }
    // The node at `address`, known or new.
    std::shared_ptr<AioClusterNode> node(const NodeAddress& address);
    // A MOVED redirection: `slot` now lives at `address`; the whole map is
    // read again meanwhile.
    void moved(int slot, const NodeAddress& address);
    // Reads the map again, then calls `then` with null, or with the failure
    // when no node answered. Calls made while a read is running share it.
    void refresh(Then then);

    void close();

    Loop& loop() { return home_->client->current_loop(); }
    const Log& log() const { return log_; }
    const PythonErrors& errors() const { return *errors_; }

private:
    class SlotsQuery;
    void ask_for_slots(std::vector<NodeAddress> candidates, size_t next, std::string last_failure);
    void mapped(std::exception_ptr failure);
    void apply(const std::vector<SlotRange>& ranges, const std::string& from);

    std::vector<NodeAddress> seeds_;
    ConnectOptions base_;
    size_t pool_size_;
    size_t max_in_flight_;  // per connection
    Log log_;
    std::shared_ptr<const PythonErrors> errors_;
    py::object get_running_loop_;
    std::map<std::pair<std::string, int>, std::shared_ptr<AioClusterNode>> nodes_;
    std::vector<std::shared_ptr<AioClusterNode>> slot_owner_;
    std::vector<std::shared_ptr<AioClusterNode>> masters_;
    std::shared_ptr<AioClusterNode> home_;  // the first seed: its loop is the client's
    size_t turn_ = 0;
    std::vector<Then> waiting_;  // for the map read now running
    bool refreshing_ = false;
    pid_t refreshing_in_ = 0;
    bool closed_ = false;
};

}  // namespace vorn
