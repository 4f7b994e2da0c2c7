#pragma once

#include <exception>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "aio/reply_decode.h"
#include "aio/waiter.h"

namespace vorn {

class AioClient;

// One command of an AioClient and the future its caller awaits, under the
// blocking client's retry policy: a lost connection or a refusal of a busy
// server is retried after 50 ms, then 100 ms, three attempts in all; any
// other failure is final. With a script source (eval_script), NOSCRIPT
// loads the script and runs the command once more, as eval_script does.
//
// Once the future is done (its caller cancelled it, say) nothing more is
// sent, and a reply still owed is read and dropped.
class AioOperation : public Waiter, public std::enable_shared_from_this<AioOperation> {
public:
    AioOperation(std::shared_ptr<AioClient> client, py::object future, ReplyKind kind, std::string request,
                 std::string script);

    void send();
    void on_reply(const redisReply& reply) override;
    void on_failure(std::exception_ptr failure) override;
    bool abandoned() const override;

private:
    enum class Stage { first, loading, again };

    std::shared_ptr<AioClient> client_;
    py::object future_;
    ReplyKind kind_;
    std::string request_;
    std::string script_;
    std::string load_request_;
    Stage stage_ = Stage::first;
    int failures_ = 0;
};

}  // namespace vorn
