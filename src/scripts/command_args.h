#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn {

// The argument vector of one command: pointers and lengths in command order.
// Strings added with add() are referenced, not copied, and must outlive the
// command. Integers are written as decimal text into storage owned here,
// which is sized up front and never moves. Commands of up to kInline
// arguments are built without touching the heap.
class CommandArgs {
public:
    // `argc`: arguments in all; `decimals`: how many of them are integers.
    CommandArgs(size_t argc, size_t decimals);

    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

    void add(const char* data, size_t len) {
        argv_[count_] = data;
        lens_[count_] = len;
        ++count_;
    }
    void add_decimal(int64_t value);
    void add_decimal(uint64_t value);

    int count() const { return static_cast<int>(count_); }
    const char** argv() { return argv_; }
    const size_t* lengths() const { return lens_; }

private:
    static constexpr size_t kInline = 16;
    static constexpr size_t kDecimalMax = 20;  // "-9223372036854775808", or 2^64-1

    template <typename Int>
    void add_decimal_text(Int value);

    const char* inline_argv_[kInline];
    size_t inline_lens_[kInline];
    char inline_text_[kInline * kDecimalMax];
    std::unique_ptr<const char*[]> heap_argv_;
    std::unique_ptr<size_t[]> heap_lens_;
    std::unique_ptr<char[]> heap_text_;

    const char** argv_;
    size_t* lens_;
    char* text_;
    size_t count_ = 0;
    size_t text_used_ = 0;
};

}  // namespace vorn
