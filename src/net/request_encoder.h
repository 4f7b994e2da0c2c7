#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn {

// Encodes one command in the Redis wire protocol: "*<argc>\r\n", then per
// argument "$<len>\r\n<bytes>\r\n". These are the very bytes the library's
// redisFormatCommandArgv produces for the same arguments, so a request can go
// out through redisAppendFormattedCommand without being formatted again.
//
// A request of up to kInline bytes lives inside the object; a longer one
// moves to the heap, growing as arguments are added, so no argument can
// write past the buffer whatever the caller announced.
class RequestEncoder {
public:
    explicit RequestEncoder(size_t argc);

    RequestEncoder(const RequestEncoder&) = delete;
    RequestEncoder& operator=(const RequestEncoder&) = delete;

    // Makes room for `bytes` more bytes of encoded arguments up front.
    void reserve(size_t bytes);

    void add(std::string_view argument);
    void add_decimal(int64_t value);
    void add_decimal(uint64_t value);

    const char* data() const { return buf_; }
    size_t size() const { return len_; }

    // Room for one argument's length line and its end of line.
    static constexpr size_t kArgOverhead = 1 + 20 + 2 + 2;

private:
    static constexpr size_t kInline = 1024;
    // The longest decimal text of a 64-bit integer: "-9223372036854775808",
    // or 2^64-1.
    static constexpr size_t kDecimalMax = 20;

    void ensure(size_t more);
    void put_line(char tag, size_t value);
    template <typename Int>
    void add_decimal_text(Int value);

    char inline_buf_[kInline];
    std::unique_ptr<char[]> heap_buf_;
    char* buf_;
    size_t len_ = 0;
    size_t capacity_ = kInline;
};

}  // namespace vorn
