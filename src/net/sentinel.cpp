/*
 * Turns a sentinel URL into connect options and finds the current master by asking the sentinels.
 * parse_sentinel_url() rewrites the URL for parse_url(), then splits the result into sentinel
 * addresses and master options. find_master() does the network calls and reports each outcome to a
 * MasterSearch, which keeps the order of sentinels, the error texts and whether another round is
 * worthwhile. The index of the sentinel that last led to a master is shared through the config's
 * `first`, so later searches start there.
 */
#include "net/sentinel.h"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "net/connection.h"
#include "net/error_reply.h"
#include "net/errors.h"

namespace vorn {

namespace {

constexpr int kSentinelPort = 26379;
constexpr std::string_view kSchemes[] = {"redis+sentinel://", "rediss+sentinel://"};

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("invalid Redis URL: " + what); }

// The host list with the sentinel port added where a host has none, so
// that the redis:// parser, whose default is 6379, reads it as meant.
std::string with_default_ports(std::string_view hosts) {
    std::string out;
    while (true) {
        const size_t comma = hosts.find(',');
        const std::string_view host = hosts.substr(0, comma);
        out += host;
        // A bracketed IPv6 address has colons of its own, so only "]:" marks a port there: "[::1]"
        // becomes "[::1]:26379".
        const bool has_port = !host.empty() && host.front() == '['
                                  ? host.find("]:") != std::string_view::npos
                                  : host.find(':') != std::string_view::npos;
        if (!has_port) {
            out += ":" + std::to_string(kSentinelPort);
        }
        if (comma == std::string_view::npos) {
            return out;
        }
        out += ',';
        hosts = hosts.substr(comma + 1);
    }
}

// Only for replies that carry text (string, status, error); other types have no str to read.
std::string text_of(const redisReply& reply) { return std::string(reply.str, reply.len); }

}  // namespace

bool is_sentinel_url(const std::string& url) {
    for (std::string_view scheme : kSchemes) {
        if (url.compare(0, scheme.size(), scheme) == 0) {
            return true;
        }
    }
    return false;
}

ParsedSentinelUrl parse_sentinel_url(const std::string& url) {
    if (!is_sentinel_url(url)) {
        bad("expected redis+sentinel:// or rediss+sentinel://");
    }
    if (url.find('#') != std::string::npos) {
        bad("a fragment ('#') is not allowed");
    }
    if (url.find('\0') != std::string::npos) {
        bad("embedded null byte");
    }
    // The two schemes first differ at index 5: '+' in "redis+", 's' in "rediss".
    const bool tls = url[5] == 's';
    std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    ParsedSentinelUrl out;

    // The sentinels' login comes out of the query; the rest of it is left to
    // the redis:// parser, which refuses what it does not know.
    std::string query;
    // Cut off before the path is split, so that a '/' inside a query value is not taken for the
    // start of the database.
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view items = rest.substr(q + 1);
        rest = rest.substr(0, q);
        while (!items.empty()) {
            const size_t amp = items.find('&');
            const std::string_view item = items.substr(0, amp);
            // Without the npos case, amp + 1 would wrap to 0 and the last item would be read
            // forever.
            items = amp == std::string_view::npos ? std::string_view() : items.substr(amp + 1);
            const size_t eq = item.find('=');
            const std::string_view name = item.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
            if (name == "sentinel_username") {
                out.sentinel.username = percent_decoded(value, "sentinel user name");
            } else if (name == "sentinel_password") {
                out.sentinel.password = percent_decoded(value, "sentinel password");
            } else if (!item.empty()) {
                // "?a=1&sentinel_username=u&b=2" leaves "?a=1&b=2".
                query += (query.empty() ? "?" : "&") + std::string(item);
            }
        }
    }

    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string user_info;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // Keeps its '@' and its percent escapes, because it goes into the rewritten URL verbatim.
        user_info = std::string(authority.substr(0, at + 1));
        authority = authority.substr(at + 1);
    }
    const size_t db_slash = path.find('/');
    const std::string_view service = path.substr(0, db_slash);
    if (service.empty()) {
        bad("no service name (redis+sentinel://host[:port][,host[:port]...]/service_name[/db])");
    }
    out.sentinel.service_name = percent_decoded(service, "service name");
    std::string db_path;
    if (db_slash != std::string_view::npos) {
        db_path = "/" + std::string(path.substr(db_slash + 1));
        // A trailing slash, as in "/mymaster/", leaves just "/" here and is refused; "/mymaster"
        // leaves db_path empty and is accepted.
        if (db_path.size() == 1) {
            bad("empty database after the service name");
        }
    }

    out.master = parse_url(std::string(tls ? "rediss://" : "redis://") + user_info + with_default_ports(authority) +
                               db_path + query,
                           true);
    // The parser has put the host list into master.nodes, but these hosts are the sentinels. The
    // master's own address stays unknown until a search finds it.
    for (const NodeAddress& node : out.master.nodes) {
        out.sentinel.sentinels.push_back(node);
    }
    out.master.nodes.clear();
    return out;
}

void add_get_master_addr(RequestEncoder& request, const std::string& service_name) {
    request.add("SENTINEL");
    request.add("GET-MASTER-ADDR-BY-NAME");
    request.add(service_name);
}

std::optional<NodeAddress> decode_master_addr_reply(const redisReply& reply) {
    // A nil or empty reply is a valid answer, that the sentinel does not know the service, and so
    // not an exception.
    if (reply.type == REDIS_REPLY_NIL || (reply.type == REDIS_REPLY_ARRAY && reply.elements == 0)) {
        return std::nullopt;
    }
    if (reply.type == REDIS_REPLY_ERROR) {
        throw_error_reply(text_of(reply), text_of(reply));
    }
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 2 && reply.element[0]->type == REDIS_REPLY_STRING &&
        reply.element[1]->type == REDIS_REPLY_STRING) {
        const std::string port_text = text_of(*reply.element[1]);
        int port = 0;
        for (char c : port_text) {
            // The range test comes before the multiplication, so port never exceeds 655359 and
            // cannot overflow however long the text is. "99999" gets through the loop and fails
            // the check below; empty text leaves 0 and fails there too.
            if (c < '0' || c > '9' || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + (c - '0');
        }
        if (port >= 1 && port <= 65535 && reply.element[0]->len > 0) {
            return NodeAddress{text_of(*reply.element[0]), port};
        }
    }
    throw RedisError("Unexpected reply to SENTINEL GET-MASTER-ADDR-BY-NAME");
}

std::string decode_role_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) {
        // The class is chosen from the bare text, since the prefixed message would hide the code.
        // A NOAUTH thus becomes an AuthenticationError, which find_master() does not skip over.
        throw_error_reply(text_of(reply), std::string("ROLE error: ") + text_of(reply));
    }
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements >= 1 &&
        (reply.element[0]->type == REDIS_REPLY_STRING || reply.element[0]->type == REDIS_REPLY_STATUS)) {
        return text_of(*reply.element[0]);
    }
    throw RedisError("Unexpected reply to ROLE");
}

bool is_demoted_master_reply(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ERROR && error_code_is(std::string_view(reply.str, reply.len), "READONLY");
}

ConnectOptions sentinel_connect_options(const SentinelConfig& config, const NodeAddress& sentinel,
                                        const ConnectOptions& master_options) {
    ConnectOptions options = master_connect_options(sentinel, master_options);
    // Overwritten even when the config has no login, so that the master's credentials are not sent
    // to a sentinel.
    options.username = config.username;
    options.password = config.password;
    return options;
}

// Options for a short lookup on one named server, a sentinel or a supposed master. TLS settings
// and login are carried over from the master's options; the database is not, because neither
// SENTINEL nor ROLE depends on it.
ConnectOptions master_connect_options(const NodeAddress& master, const ConnectOptions& master_options) {
    ConnectOptions options = master_options;
    options.host = master.host;
    options.port = master.port;
    options.unix_path.clear();
    options.db = 0;
    options.sentinel = nullptr;
    options.keepalive = false;
    // A lookup's own exchanges are short: without a command timeout, the
    // connect timeout bounds them, so a sentinel that hangs is skipped.
    if (!options.command_timeout_ms) {
        options.command_timeout_ms = options.connect_timeout_ms;
    }
    options.polled = true;
    return options;
}

namespace {

// One exchange on a connection of its own, closed afterwards.
ReplyPtr ask(const ConnectOptions& options, std::string_view request, const char* network_error) {
    Connection connection(options);
    connection.open();
    // The reply is owned apart from the connection, so it stays valid after the connection is
    // destroyed here.
    return connection.exchange(request, network_error);
}

}  // namespace

// A relaxed load is enough: the index is only a hint about whom to ask first, and a stale one
// costs at most extra questions.
MasterSearch::MasterSearch(const SentinelConfig& config)
    : config_(&config), start_(config.first->load(std::memory_order_relaxed)) {}

const NodeAddress* MasterSearch::next() {
    const size_t count = config_->sentinels.size();
    if (step_ >= count) {
        return nullptr;
    }
    // With three sentinels and a start of 2 the order is 2, 0, 1, then null. index_ and name_ stay
    // set for the reports that follow, so each outcome must be reported before next() is called
    // again.
    index_ = (start_ + step_++) % count;
    const NodeAddress& sentinel = config_->sentinels[index_];
    name_ = sentinel.host + ":" + std::to_string(sentinel.port);
    return &sentinel;
}

bool MasterSearch::another_round() {
    // The sentinels may be in the middle of a failover: a moment later they
    // name the new master.
    if (!stale_ || ++round_ >= 2) {
        return false;
    }
    // Another search may have found a better sentinel to start from meanwhile.
    start_ = config_->first->load(std::memory_order_relaxed);
    step_ = 0;
    stale_ = false;
    // The texts start afresh, so failure() reports the last round only.
    said_.clear();
    found_ = MasterFound{};
    return true;
}

void MasterSearch::sentinel_failed(const std::string& error) { said_.push_back(name_ + ": " + error); }

bool MasterSearch::sentinel_answered(const std::optional<NodeAddress>& address) {
    // Counts as answered even when it does not know the service.
    found_.answered.push_back(name_);
    if (!address) {
        said_.push_back(name_ + ": does not know the service");
        return false;
    }
    address_ = *address;
    return true;
}

void MasterSearch::role_failed(const std::string& error) {
    stale_ = true;
    said_.push_back(
        fmt::format("{}: named {}:{}, which did not answer ROLE: {}", name_, address_.host, address_.port, error));
}

bool MasterSearch::role_answered(const std::string& role) {
    if (role != "master") {
        stale_ = true;
        said_.push_back(fmt::format("{}: named {}:{}, which is not a master (role {})", name_, address_.host,
                                    address_.port, role));
        return false;
    }
    found_.master = address_;
    // Stored only once ROLE has confirmed the master, so a sentinel with outdated news does not
    // become the first choice.
    config_->first->store(index_, std::memory_order_relaxed);
    return true;
}

// Joins what went wrong at each sentinel with "; ". The plain ConnectionError is retryable, so the
// retry policy may start a whole new search.
ConnectionError MasterSearch::failure() const {
    std::string all;
    for (const std::string& line : said_) {
        all += (all.empty() ? "" : "; ") + line;
    }
    return ConnectionError(
        fmt::format("No master for service '{}' from the sentinels: {}", config_->service_name, all));
}

MasterFound find_master(const SentinelConfig& config, const ConnectOptions& master_options) {
    RequestEncoder request(3);
    add_get_master_addr(request, config.service_name);
    // Points into the encoder's buffer, so the encoder must outlive the loop and get no further
    // arguments.
    const std::string_view wire(request.data(), request.size());
    RequestEncoder role_request(1);
    role_request.add("ROLE");
    const std::string_view role_wire(role_request.data(), role_request.size());
    MasterSearch search(config);
    for (;;) {
        while (const NodeAddress* sentinel = search.next()) {
            std::optional<NodeAddress> address;
            try {
                ReplyPtr reply = ask(sentinel_connect_options(config, *sentinel, master_options), wire,
                                     "Redis SENTINEL command failed");
                address = decode_master_addr_reply(*reply);
            } catch (const Interrupted&) {
                // Interrupted is a std::exception too; without this clause the handler below would
                // take the interpreter's pending error for a failed sentinel.
                throw;
            } catch (const std::exception& e) {
                // This includes a login the sentinel refused: another sentinel may still answer.
                search.sentinel_failed(e.what());
                continue;
            }
            if (!search.sentinel_answered(address)) {
                continue;
            }
            // A refused login is thrown: the master's credentials are wrong
            // whoever named it.
            std::string role;
            try {
                // The sentinel's word is not enough, as it may still name the old master during a
                // failover; the server itself is asked for its role.
                ReplyPtr reply =
                    ask(master_connect_options(*address, master_options), role_wire, "Redis ROLE command failed");
                role = decode_role_reply(*reply);
            } catch (const AuthenticationError&) {
                throw;
            } catch (const Interrupted&) {
                throw;
            } catch (const std::exception& e) {
                search.role_failed(e.what());
                continue;
            }
            if (search.role_answered(role)) {
                return search.found();
            }
        }
        if (!search.another_round()) {
            throw search.failure();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(MasterSearch::kRoundPauseMs));
    }
}

// Needs options.sentinel to be set. Unlike the lookup options, the result keeps the database, the
// timeouts and all other settings of the caller, since it is for the lasting connection.
ConnectOptions master_connect_target(const ConnectOptions& options) {
    const MasterFound found = find_master(*options.sentinel, options);
    ConnectOptions target = options;
    target.host = found.master.host;
    target.port = found.master.port;
    target.sentinel = nullptr;  // it names the address now
    return target;
}

// Gives, for example, "the master of 'mymaster' (sentinels a:26379,b:26379)".
std::string describe_sentinel(const SentinelConfig& sentinel) {
    std::string text = "the master of '" + sentinel.service_name + "' (sentinels ";
    for (size_t i = 0; i < sentinel.sentinels.size(); ++i) {
        text += (i == 0 ? "" : ",") + sentinel.sentinels[i].host + ":" + std::to_string(sentinel.sentinels[i].port);
    }
    return text + ")";
}

}  // namespace vorn
