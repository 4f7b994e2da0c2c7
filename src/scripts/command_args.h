#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn {

// One command in the Redis request form, written in place as its arguments
// are added: "*<argc>\r\n", then "$<len>\r\n<bytes>\r\n" for each argument.
// These are the very bytes hiredis's redisFormatCommandArgv produces for the
// same arguments, so the command can go out through
// redisAppendFormattedCommand without hiredis formatting it again.
//
// The buffer is sized once, from a bound the caller gives: a command of up
// to kInline bytes lives on the stack, a larger one takes one allocation.
// Integers are written as decimal text straight into the command.
class CommandArgs {
public:
    // Room for one argument's length line and its end of line, with the
    // longest length text.
    static constexpr size_t kArgOverhead = 1 + 20 + 2 + 2;
    // The longest decimal text of a 64-bit integer: "-9223372036854775808",
    // or 2^64-1.
    static constexpr size_t kDecimalMax = 20;

    // `argc`: arguments in all; `payload`: at least the total byte length of
    // the arguments, counting kDecimalMax for each integer.
    CommandArgs(size_t argc, size_t payload);

    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

    void add(const char* data, size_t len);
    void add_decimal(int64_t value);
    void add_decimal(uint64_t value);

    const char* data() const { return buf_; }
    size_t size() const { return static_cast<size_t>(end_ - buf_); }

private:
    static constexpr size_t kInline = 1024;

    template <typename Int>
    void add_decimal_text(Int value);

    char inline_buf_[kInline];
    std::unique_ptr<char[]> heap_buf_;
    char* buf_;
    char* end_;
};

}  // namespace vorn
