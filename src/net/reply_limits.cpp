#include "net/reply_limits.h"

#include <type_traits>

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

namespace vorn {

namespace {

// No reply this client reads comes near this many elements.
constexpr unsigned long long kMaxReplyElements = 1ULL << 24;

#if HIREDIS_MAJOR >= 1

void limit(redisReader* reader) { reader->maxelements = kMaxReplyElements; }

#else

// This library release has no element limit of its own: wrap its array
// builder in one that refuses oversized arrays. The element count is an int
// in some releases and a size_t in others, hence the template over the
// builder's type.
template <typename Builder>
struct BoundedArray;

template <typename Reply, typename Task, typename Count>
struct BoundedArray<Reply* (*)(Task, Count)> {
    static inline Reply* (*library)(Task, Count) = nullptr;

    static Reply* create(Task task, Count elements) {
        if constexpr (std::is_signed_v<Count>) {
            if (elements < 0) {
                return nullptr;
            }
        }
        if (static_cast<unsigned long long>(elements) > kMaxReplyElements) {
            return nullptr;  // the reader flags the connection with an error
        }
        return library(task, elements);
    }
};

using ArrayBuilder = BoundedArray<decltype(redisReplyObjectFunctions::createArray)>;

redisReplyObjectFunctions* bounded_functions(const redisReplyObjectFunctions* library) {
    static redisReplyObjectFunctions functions = [library] {
        redisReplyObjectFunctions copy = *library;
        ArrayBuilder::library = library->createArray;
        copy.createArray = &ArrayBuilder::create;
        return copy;
    }();
    return &functions;
}

void limit(redisReader* reader) {
    if (reader->fn != nullptr) {
        reader->fn = bounded_functions(reader->fn);
    }
}

#endif

}  // namespace

void limit_reply_arrays(redisContext* ctx) {
    if (ctx->reader != nullptr) {
        limit(ctx->reader);
    }
}

}  // namespace vorn
