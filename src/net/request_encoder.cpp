/*
 * Appends a command to a buffer that starts inside the object and moves to the heap when it runs
 * out of room. The constructor writes the argument count before any argument is known, so the
 * caller must then add exactly that many. Writes go through ensure() first, because growing can
 * move the buffer.
 */
#include "net/request_encoder.h"

#include <charconv>
#include <cstring>
#include <new>

namespace vorn {

RequestEncoder::RequestEncoder(size_t argc) : buf_(inline_buf_) { put_line('*', argc); }

void RequestEncoder::reserve(size_t bytes) { ensure(bytes); }

void RequestEncoder::ensure(size_t more) {
    if (more <= capacity_ - len_) {
        return;
    }
    if (more > SIZE_MAX / 2 - len_) {
        throw std::bad_alloc();
    }
    size_t capacity = capacity_ * 2;
    // Doubling alone can fall short: with 1000 of 1024 bytes used, a request for 2000 more gets
    // 3000, not 2048.
    if (capacity < len_ + more) {
        capacity = len_ + more;
    }
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), buf_, len_);
    // Frees the block buf_ may still point to, so the copy comes first.
    heap_buf_ = std::move(grown);
    buf_ = heap_buf_.get();
    capacity_ = capacity;
}

void RequestEncoder::put_line(char tag, size_t value) {
    ensure(kArgOverhead);
    char* out = buf_ + len_;
    *out++ = tag;
    out = std::to_chars(out, out + kDecimalMax, static_cast<unsigned long long>(value)).ptr;
    *out++ = '\r';
    *out++ = '\n';
    len_ = static_cast<size_t>(out - buf_);
}

void RequestEncoder::add(std::string_view argument) {
    put_line('$', argument.size());
    ensure(argument.size() + 2);
    if (!argument.empty()) {
        std::memcpy(buf_ + len_, argument.data(), argument.size());
        len_ += argument.size();
    }
    buf_[len_++] = '\r';
    buf_[len_++] = '\n';
}

template <typename Int>
void RequestEncoder::add_decimal_text(Int value) {
    char text[kDecimalMax];
    const char* last = std::to_chars(text, text + kDecimalMax, value).ptr;
    add(std::string_view(text, static_cast<size_t>(last - text)));
}

void RequestEncoder::add_decimal(int64_t value) { add_decimal_text(value); }
void RequestEncoder::add_decimal(uint64_t value) { add_decimal_text(value); }

}  // namespace vorn
