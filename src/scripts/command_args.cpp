#include "scripts/command_args.h"

#include <charconv>

namespace vorn {

CommandArgs::CommandArgs(size_t argc, size_t decimals) {
    if (argc <= kInline) {
        argv_ = inline_argv_;
        lens_ = inline_lens_;
    } else {
        heap_argv_.reset(new const char*[argc]);
        heap_lens_.reset(new size_t[argc]);
        argv_ = heap_argv_.get();
        lens_ = heap_lens_.get();
    }
    if (decimals <= kInline) {
        text_ = inline_text_;
    } else {
        heap_text_.reset(new char[decimals * kDecimalMax]);
        text_ = heap_text_.get();
    }
}

template <typename Int>
void CommandArgs::add_decimal_text(Int value) {
    char* first = text_ + text_used_;
    const auto written = std::to_chars(first, first + kDecimalMax, value);
    const size_t len = static_cast<size_t>(written.ptr - first);
    text_used_ += len;
    add(first, len);
}

void CommandArgs::add_decimal(int64_t value) { add_decimal_text(static_cast<long long>(value)); }

void CommandArgs::add_decimal(uint64_t value) { add_decimal_text(static_cast<unsigned long long>(value)); }

}  // namespace vorn
