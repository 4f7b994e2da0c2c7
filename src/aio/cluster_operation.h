#pragma once

#include <exception>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "aio/reply_decode.h"
#include "aio/waiter.h"

namespace vorn {

class AioClusterClient;
struct AioClusterNode;

// One routed call of an AioClusterClient and the future its caller awaits.
// An attempt sends the call to the master of its slot and follows up to
// five redirections: after MOVED the slot's entry is updated (and the map
// read again meanwhile), after ASK the call goes once more to the named
// node after ASKING, the map untouched. With a script source, a node that
// answers NOSCRIPT gets the script loaded, and the call is sent to it again
// (after ASKING again, following an ASK). A failed attempt is retried under
// the blocking client's policy; one that lost its connection has the map
// read again first.
class AioClusterOperation : public Waiter, public std::enable_shared_from_this<AioClusterOperation> {
public:
    AioClusterOperation(std::shared_ptr<AioClusterClient> cluster, py::object future, ReplyKind kind, int slot,
                        std::string request, std::string script);

    // Starts an attempt.
    void attempt();
    void on_reply(const redisReply& reply) override;
    void on_failure(std::exception_ptr failure) override;

    bool abandoned() const override;
private:
    // Sends the attempt's first request, to the master of the slot.
    void begin();
    // Sends the call, or the script to load, to node_.
    void send();
    void follow(const redisReply& reply);

    std::shared_ptr<AioClusterClient> cluster_;
    py::object future_;
    ReplyKind kind_;
    int slot_;
    std::string request_;
    std::string script_;
    std::shared_ptr<AioClusterNode> node_;
    bool ask_ = false;
    bool reloaded_ = false;
    bool loading_ = false;
    bool stale_map_ = false;
    int redirections_ = 0;
    int failures_ = 0;
};

}  // namespace vorn
