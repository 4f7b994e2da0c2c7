/*
 * Recognises the MOVED and ASK errors of a cluster node and works out where they point.
 * reply_redirect lets only error replies through to parse_redirect, which cuts the text into kind,
 * slot and address and gives up with nullopt at the first part that does not fit. redirect_target
 * then fills in a missing host, and redirect_loop words the error for a chain that went on too
 * long. No state is kept between calls.
 */
#include "cluster/redirect.h"

#include <charconv>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "cluster/slot.h"

namespace vorn {

namespace {

// A decimal number of 1 to 5 digits with no sign, no spaces and nothing after.
std::optional<int> parse_small_uint(std::string_view text) {
    // Five digits reach at most 99999, so the conversion cannot overflow an int; the callers apply
    // the tighter slot and port limits.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
    return value;
}

bool is_host_byte(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison below; as
    // unsigned they are accepted.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
}

// Splits off the text up to the next single space; false when there is none.
bool take_field(std::string_view& rest, std::string_view& field) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
}

}  // namespace

std::optional<Redirect> parse_redirect(std::string_view error_text) {
    std::string_view rest = error_text;
    std::string_view kind_text, slot_text;
    // A doubled space leaves an empty slot field, which parse_small_uint refuses.
    if (!take_field(rest, kind_text) || !take_field(rest, slot_text)) return std::nullopt;
    const std::string_view address = rest;

    Redirect redirect{};
    if (kind_text == "MOVED") {
        redirect.kind = Redirect::Kind::Moved;
    } else if (kind_text == "ASK") {
        redirect.kind = Redirect::Kind::Ask;
    } else {
        return std::nullopt;
    }

    const auto slot = parse_small_uint(slot_text);
    if (!slot || *slot >= kClusterSlots) return std::nullopt;
    redirect.slot = *slot;

    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_small_uint(address.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    redirect.port = *port;

    std::string_view host = address.substr(0, colon);
    for (const char c : host) {
        if (!is_host_byte(c)) return std::nullopt;
    }
    // The size test comes first because front() and back() need a non-empty view. "[]:7000" is
    // refused here, while ":7000" passes with an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) return std::nullopt;
    }
    redirect.host.assign(host.data(), host.size());
    return redirect;
}

std::optional<Redirect> reply_redirect(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ERROR) {
        return std::nullopt;
    }
    return parse_redirect(std::string_view(reply.str, reply.len));
}

NodeAddress redirect_target(const NodeAddress& from, const Redirect& redirect) {
    return NodeAddress{redirect.host.empty() ? from.host : redirect.host, redirect.port};
}

RedirectLoopError redirect_loop(int slot, const std::string& from, const NodeAddress& target) {
    return RedirectLoopError(fmt::format(
        "Redirection loop: slot {} was redirected {} times without an answer, last by {} to {}:{}", slot,
        kMaxRedirections, from, target.host, target.port));
}

}  // namespace vorn
