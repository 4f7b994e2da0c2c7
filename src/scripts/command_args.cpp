/*
 * Writes a command's request bytes front to back into one buffer: the constructor sizes it and
 * writes the argument count, and each add appends at end_. The argc and payload given up front
 * must cover everything added, since the buffer never grows.
 */
#include "scripts/command_args.h"

#include <charconv>
#include <cstring>

namespace vorn {

namespace {

char* put_line(char* out, char tag, size_t value) {
    *out++ = tag;
    out = std::to_chars(out, out + CommandArgs::kDecimalMax, static_cast<unsigned long long>(value)).ptr;
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

}  // namespace

CommandArgs::CommandArgs(size_t argc, size_t payload) {
    // The extra kArgOverhead holds the count line: argc 3 and payload 10 give 25 + 75 + 10 = 110
    // bytes.
    const size_t capacity = kArgOverhead + argc * kArgOverhead + payload;
    if (capacity <= kInline) {
        buf_ = inline_buf_;
    } else {
        heap_buf_.reset(new char[capacity]);
        buf_ = heap_buf_.get();
    }
    end_ = put_line(buf_, '*', argc);
}

void CommandArgs::add(const char* data, size_t len) {
    end_ = put_line(end_, '$', len);
    // An empty argument still gets its length line and its closing line end.
    if (len != 0) {
        std::memcpy(end_, data, len);
        end_ += len;
    }
    *end_++ = '\r';
    *end_++ = '\n';
}

template <typename Int>
void CommandArgs::add_decimal_text(Int value) {
    char text[kDecimalMax];
    const char* last = std::to_chars(text, text + kDecimalMax, value).ptr;
    add(text, static_cast<size_t>(last - text));
}

void CommandArgs::add_decimal(int64_t value) { add_decimal_text(static_cast<long long>(value)); }

void CommandArgs::add_decimal(uint64_t value) { add_decimal_text(static_cast<unsigned long long>(value)); }

}  // namespace vorn
