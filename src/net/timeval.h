#pragma once

#include <sys/time.h>

namespace vorn {

// A count of milliseconds as the library's timeouts take it.
inline timeval to_timeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace vorn
