#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <hiredis/hiredis.h>

#include "aio/loop.h"
#include "aio/waiter.h"
#include "logging/logging.h"
#include "net/connect_options.h"
#include "net/node_address.h"
#include "net/sentinel.h"

namespace vorn {

class AioConnection;

// One lookup of the master of a Sentinel service, done on the event loop
// without blocking it: the sentinels are asked in turn
// (SENTINEL GET-MASTER-ADDR-BY-NAME), and the address named is checked with
// ROLE, each exchange on a non-blocking connection of its own, as
// find_master does with blocking ones (MasterSearch decides what comes
// next). Each exchange is bounded by the connect timeout, and by the command
// timeout when there is one.
//
// `done` hears once of the master's address or of the failure: a
// ConnectionError naming every sentinel asked and what it said, or the
// AuthenticationError of a master that refused the login. Nothing is sent
// before start() returns, and `done` is never called from within it.
class AioSentinelLookup : public Waiter, public std::enable_shared_from_this<AioSentinelLookup> {
public:
    using Done = std::function<void(std::exception_ptr failure, const NodeAddress& master)>;

    // `options` are the client's (options.sentinel set); they outlive the
    // lookup.
    AioSentinelLookup(const ConnectOptions& options, std::shared_ptr<Loop> loop, const Log& log, Done done);
    ~AioSentinelLookup() override;

    AioSentinelLookup(const AioSentinelLookup&) = delete;
    AioSentinelLookup& operator=(const AioSentinelLookup&) = delete;

    void start();
    // Stops the lookup; `done` is not called.
    void cancel();
    // For a forked child: closes the inherited socket, tells no one.
    void abandon() noexcept;

    void on_reply(const redisReply& reply) override;
    void on_failure(std::exception_ptr failure) override;

private:
    enum class Stage { idle, asking_sentinel, checking_role, over };

    void ask_next();
    void exchange(ConnectOptions options, const std::string& request);
    void end_exchange();
    void finish(std::exception_ptr failure);

    const ConnectOptions* options_;
    std::shared_ptr<Loop> loop_;
    const Log* log_;
    Done done_;
    MasterSearch search_;
    Stage stage_ = Stage::idle;
    std::string sentinel_request_;
    std::string role_request_;
    // The exchange under way: its connection and the options it holds on to.
    std::unique_ptr<ConnectOptions> exchange_options_;
    std::shared_ptr<AioConnection> connection_;
};

}  // namespace vorn
