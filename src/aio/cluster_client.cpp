/*
 * Routes commands to the cluster's masters through one AioClient per node and keeps the map from
 * slot to node up to date. refresh() collects callbacks and starts a search in which SlotsQuery
 * asks one candidate after another; a good answer goes through apply(), and mapped() then runs the
 * callbacks with null or with the failure. route() hands a command to an operation of its own,
 * while on_every_master() sends to all masters and lets MasterAnswers fold the replies into one
 * future.
 */
#include "aio/cluster_client.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "aio/attempts.h"
#include "aio/cluster_operation.h"
#include "cluster/slot.h"
#include "cluster/topology.h"
#include "net/errors.h"

namespace vorn {

namespace {

// CLUSTER SLOTS, encoded.
constexpr std::string_view kClusterSlotsQuery = "*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n";

// The answers of every master to one request, gathered: the caller's future
// gets the first master's answer, or the first failure in master order.
class MasterAnswers : public std::enable_shared_from_this<MasterAnswers> {
public:
    MasterAnswers(py::object future, ReplyKind kind, std::shared_ptr<const PythonErrors> errors)
        : future_(std::move(future)), kind_(kind), errors_(std::move(errors)) {}

    // The order of the calls is the master order, which decides whose failure or value the caller
    // gets.
    void add(const std::string& name, py::object answer) { entries_.emplace_back(name, std::move(answer)); }

    // Waits for every answer added.
    void gather() {
        // The full count is set before the first callback is attached, so it cannot reach zero
        // while answers are outstanding.
        left_ = entries_.size();
        if (left_ == 0) {
            reject(future_, *errors_,
                   std::make_exception_ptr(ConnectionError("Redis Connection Failed: no cluster node serves a slot")));
            return;
        }
        // The callbacks share ownership of this object; once on_every_master() has returned, they
        // are what keeps it alive.
        auto self = shared_from_this();
        for (auto& entry : entries_) {
            entry.second.attr("add_done_callback")(py::cpp_function([self](py::object) {
                if (--self->left_ == 0) {
                    self->done();
                }
            }));
        }
    }

private:
    void done() {
        // The caller may have cancelled in the meantime, and a future that is done cannot be
        // completed again.
        if (future_.attr("done")().cast<bool>()) {
            return;
        }
        py::object first = py::none();
        for (auto& [name, answer] : entries_) {
            const py::object error = answer.attr("exception")();
            if (!error.is_none()) {
                // Rebuilds the error in its own Python class with the node's name in front, so the
                // caller's except clauses still match.
                settle(future_, "set_exception", py::type::of(error)(py::str(name + ": ") + py::str(error)));
                return;
            }
            py::object value = answer.attr("result")();
            // A status request counts as a PING here: any other answer, even a successful one,
            // becomes an error. Only PING may be sent with this kind.
            if (kind_ == ReplyKind::status && value.cast<std::string>() != "PONG") {
                settle(future_, "set_exception", errors_->redis(py::str(name + ": PING answered ") + py::str(value)));
                return;
            }
            // None counts as no value yet, so the caller gets None only when every master answered
            // None.
            if (first.is_none()) {
                first = value;
            }
        }
        settle(future_, "set_result", first);
    }

    py::object future_;
    ReplyKind kind_;
    std::shared_ptr<const PythonErrors> errors_;
    std::vector<std::pair<std::string, py::object>> entries_;
    size_t left_ = 0;
};

}  // namespace

// The reply to CLUSTER SLOTS from one node; on any failure the next
// candidate is asked.
class AioClusterClient::SlotsQuery : public Waiter {
public:
    // `next` is the index of the candidate to ask if this one fails. Holding `asked` keeps the
    // node and its client alive even when apply() drops it from the map.
    SlotsQuery(std::shared_ptr<AioClusterClient> cluster, std::shared_ptr<AioClusterNode> asked,
               std::vector<NodeAddress> candidates, size_t next)
        : cluster_(std::move(cluster)), asked_(std::move(asked)), candidates_(std::move(candidates)), next_(next) {}

    void on_reply(const redisReply& reply) override {
        try {
            // An error reply is thrown so that it takes the same path as a map that cannot be
            // parsed or applied: on to the next candidate.
            if (reply.type == REDIS_REPLY_ERROR) {
                throw RedisError(fmt::format("CLUSTER SLOTS error from {}: {}", asked_->name,
                                             std::string(reply.str, reply.len)));
            }
            cluster_->apply(parse_cluster_slots(&reply, asked_->address.host), asked_->name);
        } catch (const std::exception& e) {
            cluster_->ask_for_slots(std::move(candidates_), next_, e.what());
            return;
        }
        // Outside the try on purpose: an exception from one of the callbacks must not pass for a
        // bad map and set off another query.
        cluster_->mapped(nullptr);
    }

    void on_failure(std::exception_ptr failure) override {
        std::string text = "unknown failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = fmt::format("{}: {}", asked_->name, e.what());
        } catch (...) {
        }
        // The text is carried along the search and shows up in the final error if no later
        // candidate answers.
        cluster_->ask_for_slots(std::move(candidates_), next_, std::move(text));
    }

private:
    std::shared_ptr<AioClusterClient> cluster_;
    std::shared_ptr<AioClusterNode> asked_;
    std::vector<NodeAddress> candidates_;
    size_t next_;
};

AioClusterClient::AioClusterClient(std::vector<NodeAddress> seeds, ConnectOptions base, size_t pool_size, Log log,
                                   std::shared_ptr<const PythonErrors> errors, py::object get_running_loop,
                                   size_t max_in_flight)
    : seeds_(std::move(seeds)),
      base_(std::move(base)),
      pool_size_(pool_size),
      max_in_flight_(max_in_flight),
      log_(std::move(log)),
      errors_(std::move(errors)),
      get_running_loop_(std::move(get_running_loop)),
      slot_owner_(kClusterSlots) {
    log_.debug("Initializing AsyncRedisClusterClient with {} seed nodes, pool_size={} per node", seeds_.size(),
               pool_size_);
    // There must be at least one seed. This node is held for the client's whole life, whether or
    // not it serves slots.
    home_ = node(seeds_.front());
}

AioClusterClient::~AioClusterClient() = default;

// Finds the node or makes it. Making one is cheap, as its client opens connections only when used.
// After close() a new node's client is closed at once, so calls on it fail instead of connecting.
std::shared_ptr<AioClusterNode> AioClusterClient::node(const NodeAddress& address) {
    std::shared_ptr<AioClusterNode>& found = nodes_[{address.host, address.port}];
    if (!found) {
        ConnectOptions options = node_options(base_, address);
        std::string name = options.describe();
        auto client = std::make_shared<AioClient>(std::move(options), pool_size_, log_, errors_, get_running_loop_,
                                                  "AsyncRedisClusterClient", max_in_flight_);
        if (closed_) {
            client->close();
        }
        found = std::make_shared<AioClusterNode>(AioClusterNode{address, std::move(name), std::move(client)});
    }
    return found;
}

// A negative slot means any master will do, and they take turns: with three masters, turns 0, 1,
// 2, 3 give masters 0, 1, 2, 0. Null means that the map names no owner for the slot, or no master
// at all.
std::shared_ptr<AioClusterNode> AioClusterClient::serving(int slot) {
    if (slot >= 0) {
        return slot_owner_[static_cast<size_t>(slot)];
    }
    if (masters_.empty()) {
        return nullptr;
    }
    return masters_[turn_++ % masters_.size()];
}

// Corrects the one slot at once, so the next command for it goes to the right node, then rereads
// the whole map. If that fails the correction still stands, which is why the failure is ignored.
// The slot must not be negative here.
void AioClusterClient::moved(int slot, const NodeAddress& address) {
    slot_owner_[static_cast<size_t>(slot)] = node(address);
    refresh([](std::exception_ptr) {});
}

void AioClusterClient::refresh(Then then) {
    if (refreshing_ && refreshing_in_ != getpid()) {
        // Forked while the parent was reading the map: its answer goes there.
        refreshing_ = false;
        waiting_.clear();
    }
    // Added before the search starts, because the search can end before ask_for_slots() returns,
    // as on a closed client. Callers that come during a search just join the list and share its
    // result.
    waiting_.push_back(std::move(then));
    if (refreshing_) {
        return;
    }
    refreshing_ = true;
    refreshing_in_ = getpid();
    std::vector<NodeAddress> candidates;
    // Known masters are asked first; the seeds are the fallback when none of them answers. A seed
    // that is also a master is listed twice and may be asked twice.
    for (const auto& master : masters_) {
        candidates.push_back(master->address);
    }
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    ask_for_slots(std::move(candidates), 0, "no node to ask");
}

// One step of the search. Each failure comes back here through SlotsQuery with `next` one higher,
// until a node answers or the candidates run out.
void AioClusterClient::ask_for_slots(std::vector<NodeAddress> candidates, size_t next, std::string last_failure) {
    if (closed_) {
        mapped(std::make_exception_ptr(ClientClosedError()));
        return;
    }
    if (next >= candidates.size()) {
        mapped(std::make_exception_ptr(ConnectionError(fmt::format(
            "Redis Connection Failed: no cluster node answered CLUSTER SLOTS ({})", last_failure))));
        return;
    }
    std::shared_ptr<AioClusterNode> asked = node(candidates[next]);
    auto query = std::make_shared<SlotsQuery>(shared_from_this(), asked, std::move(candidates), next + 1);
    // dispatch() does not check the process or the loop itself, and a client not used before has
    // no loop to open a connection on until this call.
    asked->client->current_loop();
    asked->client->dispatch(query, kClusterSlotsQuery);
}

// Builds the new map in locals and swaps it in at the end, so an exception on the way leaves the
// old slot owners in use. Ranges must lie within the slot table. Slots in no range get a null
// owner.
void AioClusterClient::apply(const std::vector<SlotRange>& ranges, const std::string& from) {
    std::map<std::pair<std::string, int>, std::shared_ptr<AioClusterNode>> serving;
    std::vector<std::shared_ptr<AioClusterNode>> masters;
    std::vector<std::shared_ptr<AioClusterNode>> owners(kClusterSlots);
    size_t covered = 0;
    for (const SlotRange& range : ranges) {
        auto& master = serving[{range.master.host, range.master.port}];
        // A master with several ranges is listed once. Ranges 0-99 and 200-299 of one node give
        // one master and 200 covered slots, as both ends are inclusive. node() returns the
        // existing entry, so its open connections carry over.
        if (!master) {
            master = node(range.master);
            masters.push_back(master);
        }
        std::fill(owners.begin() + range.start, owners.begin() + range.end + 1, master);
        covered += static_cast<size_t>(range.end - range.start + 1);
    }
    // Nodes that serve no slot any more (gone, or now replicas) are dropped;
    // calls still talking to one keep it until they are done.
    nodes_.swap(serving);
    // The first seed's node goes back in even when it serves no slot, so a later node() call for
    // its address finds this one and does not make a second client.
    nodes_[{home_->address.host, home_->address.port}] = home_;
    masters_.swap(masters);
    slot_owner_.swap(owners);
    log_.debug("Cluster slot map read from {}: {} masters, {} slots covered", from, masters_.size(), covered);
}

void AioClusterClient::mapped(std::exception_ptr failure) {
    // The flag and the list are reset before any callback runs: a callback may call refresh()
    // again, which then starts a new search and does not grow the list being walked.
    refreshing_ = false;
    std::vector<Then> waiting;
    waiting.swap(waiting_);
    for (Then& then : waiting) {
        then(failure);
    }
}

py::object AioClusterClient::route(ReplyKind kind, int slot, std::string request, std::string script) {
    py::object future = loop().create_future();
    if (closed_) {
        throw ClientClosedError();
    }
    auto operation = std::make_shared<AioClusterOperation>(shared_from_this(), future, kind, slot,
                                                           std::move(request), std::move(script));
    operation->attempt();
    return future;
}

py::object AioClusterClient::on_every_master(ReplyKind kind, std::string request) {
    py::object future = loop().create_future();
    if (closed_) {
        throw ClientClosedError();
    }
    auto self = shared_from_this();
    // Runs at once when the masters are known, otherwise as a refresh callback. Errors therefore
    // go to the future, as the caller may already be awaiting it.
    auto send_all = [self, future, kind, request](std::exception_ptr failure) {
        if (failure) {
            reject(future, self->errors(), failure);
            return;
        }
        auto answers = std::make_shared<MasterAnswers>(future, kind, self->errors_);
        for (const auto& master : self->masters_) {
            try {
                answers->add(master->name, master->client->start(kind, request, std::string()));
            } catch (...) {
                // Commands already sent to earlier masters still run, but their answers are not
                // gathered.
                reject(future, self->errors(), std::current_exception());
                return;
            }
        }
        answers->gather();
    };
    if (masters_.empty()) {
        refresh(std::move(send_all));
    } else {
        send_all(nullptr);
    }
    return future;
}

void AioClusterClient::close() {
    if (closed_) {
        return;
    }
    // Set before the clients are closed: closing one fails a map query in flight there, and
    // ask_for_slots() must then end the search and not move on to another node.
    closed_ = true;
    for (auto& entry : nodes_) {
        entry.second->client->close();
    }
    // Closing a client twice is harmless, as the second call returns at once.
    home_->client->close();
}

}  // namespace vorn
