/*
 * Takes a connection URL apart into hosts, credentials, database, TLS flag or socket path.
 * parse_url cuts the text at its delimiters first and hands the raw pieces to the helpers, which
 * decode or range-check them; because decoding comes last, an encoded delimiter inside a password
 * cannot split the URL. The pieces are views into the caller's string, copied only when stored in
 * the result. Every malformed piece ends in bad(), which throws std::invalid_argument, so a caller
 * gets a complete result or none.
 */
#include "net/url.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace vorn {

namespace {

// Being noreturn lets callers go on after a failed check without an else, as parse_db does when it
// dereferences its optional.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("invalid Redis URL: " + what); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces each %XX with its byte and copies the rest unchanged, '+' included. The error names
// only `part`, so a mistyped password is not echoed.
std::string percent_decode(std::string_view text, const char* part) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" at the end gives -1 and is rejected, while
        // "%41" at the end passes, as i + 2 is then the last index.
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            bad(std::string("bad percent-encoding in the ") + part);
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A whole decimal number in [low, high], or nullopt.
std::optional<int> number(std::string_view text, int low, int high) {
    int value = 0;
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    // from_chars would accept a leading minus sign, so anything but digits is turned away first.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Ten digits can still overflow an int: 4294967296 comes back with an error code, not a
    // wrapped value.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

int parse_db(std::string_view text) {
    const std::optional<int> db = number(text, 0, 1 << 30);
    if (!db) {
        bad("the database must be a non-negative number, got '" + std::string(text) + "'");
    }
    return *db;
}

// Splits host from port, with 6379 when no port is given. "[::1]:6380" gives host "::1" and port
// 6380.
NodeAddress parse_host_port(std::string_view text) {
    NodeAddress node{"", 6379};
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            bad("unclosed '[' in the host");
        }
        node.host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                bad("unexpected text after the bracketed host");
            }
            port_text = rest.substr(1);
            if (port_text.empty()) bad("empty port");
        }
    } else {
        const size_t colon = text.find(':');
        // With two colons there is no telling where an unbracketed address ends and its port
        // begins.
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
            bad("an IPv6 host must be written in brackets, as [::1]");
        }
        node.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = text.substr(colon + 1);
            if (port_text.empty()) bad("empty port");
        }
    }
    if (node.host.empty()) {
        bad("no host");
    }
    if (!port_text.empty()) {
        const std::optional<int> port = number(port_text, 1, 65535);
        if (!port) {
            bad("the port must be a number from 1 to 65535, got '" + std::string(port_text) + "'");
        }
        node.port = *port;
    }
    return node;
}

// Splits at the first colon, so a password may hold further colons but a user name must write its
// own as %3A. An empty user name is left unset, while an empty password is still stored.
void parse_user_info(std::string_view info, ParsedUrl& out) {
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
        bad("the user information must be [username]:password");
    }
    const std::string_view user = info.substr(0, colon);
    if (!user.empty()) {
        out.username = percent_decode(user, "user name");
    }
    out.password = percent_decode(info.substr(colon + 1), "password");
}

// Empty items, as in "a&&b", are skipped, and a repeated db keeps the last value. A db without a
// value fails in parse_db.
void parse_query(std::string_view query, ParsedUrl& out, bool db_allowed) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (name == "db" && db_allowed) {
            out.db = parse_db(value);
        } else {
            bad("unknown query parameter '" + std::string(name) + "'");
        }
    }
}

}  // namespace

ParsedUrl parse_url(const std::string& url, bool many_hosts) {
    ParsedUrl out;
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        bad("expected redis://, rediss:// or unix://");
    }
    const std::string scheme = url.substr(0, sep);
    if (scheme != "redis" && scheme != "rediss" && scheme != "unix") {
        bad("unsupported scheme '" + scheme + "' (expected redis://, rediss:// or unix://)");
    }
    out.tls = scheme == "rediss";
    std::string_view rest = std::string_view(url).substr(sep + 3);
    if (rest.find('#') != std::string_view::npos) {
        bad("a fragment ('#') is not allowed");
    }
    if (url.find('\0') != std::string::npos) {
        bad("embedded null byte");
    }
    std::string_view query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (scheme == "unix") {
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            bad("no socket path");
        }
        std::string_view head = rest.substr(0, slash);
        if (!head.empty()) {
            if (head.back() != '@') {
                bad("the socket path must be absolute, as unix:///path/to/socket");
            }
            parse_user_info(head.substr(0, head.size() - 1), out);
        }
        out.unix_path = percent_decode(rest.substr(slash), "socket path");
        // The path starts with its slash, so a single character means that nothing follows it.
        if (out.unix_path.size() < 2) {
            bad("no socket path");
        }
        parse_query(query, out, true);
        return out;
    }

    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The last '@' ends the credentials, so a password may contain a raw '@'. A raw '/' would
    // already have ended the authority above.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parse_user_info(authority.substr(0, at), out);
        authority = authority.substr(at + 1);
    }
    // A leading, doubled or trailing comma leaves an empty piece, which parse_host_port rejects as
    // having no host.
    while (true) {
        const size_t comma = authority.find(',');
        out.nodes.push_back(parse_host_port(authority.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        authority = authority.substr(comma + 1);
    }
    if (out.nodes.size() > 1 && !many_hosts) {
        bad("more than one host");
    }
    if (!path.empty()) {
        out.db = parse_db(path);
    }
    // The database may come from the path or the query, not both: "/1?db=2" is rejected, "/?db=2"
    // is accepted.
    parse_query(query, out, path.empty());
    return out;
}

std::string percent_decoded(std::string_view text, const char* part) { return percent_decode(text, part); }

}  // namespace vorn
