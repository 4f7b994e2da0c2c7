#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Throws the exception for an error reply whose text is `text`, with
// `message` as what the caller sees: AuthenticationError for NOAUTH and
// WRONGPASS, otherwise ResponseError, marked retryable for the refusals in
// which the server did not run the command (BUSY, LOADING, TRYAGAIN,
// CLUSTERDOWN, MASTERDOWN).
[[noreturn]] void throw_error_reply(std::string_view text, const std::string& message);

// Whether an error reply's first word is `code`.
bool error_code_is(std::string_view text, std::string_view code);

}  // namespace vorn
