#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vorn {

// Every failure the client reports is one of these. The binding layer maps
// each to a Python exception class of the same shape, all of them
// RuntimeError subclasses.
class RedisError : public std::runtime_error {
public:
    explicit RedisError(const std::string& message) : std::runtime_error(message), message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // Whether the retry policy may run the command again after this failure.
    virtual bool retryable() const { return false; }
    // Puts `prefix` (the node the failure came from, say) before the
    // message, so the failure can be rethrown as it is, class and all.
    void prepend(const std::string& prefix) { message_.insert(0, prefix); }

private:
    std::string message_;
};

// The server could not be reached, or the connection broke before a reply
// came. Nothing was answered, so the command may be sent again.
class ConnectionError : public RedisError {
public:
    using RedisError::RedisError;
    bool retryable() const override { return true; }
};

// A connection failure that another attempt would meet again: the server's
// TLS layer refused this client, or its certificate does not verify.
class FinalConnectionError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
    bool retryable() const override { return false; }
};

// No reply within the command timeout: the command may have run, so it is
// never sent again.
class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
    bool retryable() const override { return false; }
};

// The client was closed; nothing will be sent any more.
class ClientClosedError : public ConnectionError {
public:
    ClientClosedError() : ConnectionError("client is closed") {}
    bool retryable() const override { return false; }
};

// Wrong credentials, or a server that wants them and got none.
class AuthenticationError : public RedisError {
public:
    using RedisError::RedisError;
};

// An error reply. Final, except the refusals in which the server did not
// run the command at all (busy, loading, cluster in transition), which the
// retry policy treats like a lost connection.
class ResponseError : public RedisError {
public:
    ResponseError(const std::string& message, bool refused) : RedisError(message), refused_(refused) {}
    bool retryable() const override { return refused_; }

private:
    bool refused_;
};

// The server does not hold the script with the digest that was asked for.
class NoScriptError : public ResponseError {
public:
    NoScriptError() : ResponseError("NOSCRIPT", false) {}
};

// A signal handler of the host interpreter raised while a call waited. The
// interpreter's error is pending and is what the caller gets.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Whether the retry policy may run the attempt again after `failure`. Any
// other std::exception (an allocation failure, say) is retried as well.
inline bool is_retryable(const std::exception& failure) {
    if (const auto* redis = dynamic_cast<const RedisError*>(&failure)) {
        return redis->retryable();
    }
    return dynamic_cast<const Interrupted*>(&failure) == nullptr;
}

}  // namespace vorn
