#pragma once

struct redisContext;

namespace vorn {

// Caps the element count of reply arrays that the handle's reader accepts.
// The library allocates an array whole, zero-filled, as soon as its header
// arrives, so a peer announcing 2^31 elements would cost 16 GB of address
// space before it has sent a single one. A larger array fails the read like
// a broken connection.
void limit_reply_arrays(redisContext* ctx);

}  // namespace vorn
