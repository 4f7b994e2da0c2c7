/*
 * Picks the exception class for an error reply from its first word, never from the message shown
 * to the caller.
 */
#include "net/error_reply.h"

#include "net/errors.h"

namespace vorn {

bool error_code_is(std::string_view text, std::string_view code) {
    // The code must end at a space or at the end of the text: otherwise "BUSYKEY ..." would pass
    // for "BUSY" and be marked retryable.
    return text.size() >= code.size() && text.compare(0, code.size(), code) == 0 &&
           (text.size() == code.size() || text[code.size()] == ' ');
}

void throw_error_reply(std::string_view text, const std::string& message) {
    if (error_code_is(text, "NOAUTH") || error_code_is(text, "WRONGPASS")) {
        throw AuthenticationError(message);
    }
    static constexpr std::string_view kRefusals[] = {"BUSY", "LOADING", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN"};
    for (std::string_view code : kRefusals) {
        if (error_code_is(text, code)) {
            throw ResponseError(message, true);
        }
    }
    throw ResponseError(message, false);
}

}  // namespace vorn
