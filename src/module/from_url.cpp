/*
 * Turns from_url arguments into client options, opens blocking clients from them and looks up a
 * Sentinel master on request. server_url_options and cluster_url_options parse the URL and both
 * fill the options through url_options, which calls into Python and so needs the interpreter lock.
 * client_from_url and cluster_from_url then go through open_client, which gives up the lock while
 * it constructs the client and pings. During such waits the function made by interrupt_check takes
 * the lock back briefly to run signal handlers, and throws Interrupted if one raised.
 */
#include "module/from_url.h"

#include <stdexcept>

#include <pybind11/pybind11.h>

#include "net/errors.h"
#include "net/sentinel.h"
#include "net/url.h"

namespace py = pybind11;

namespace vorn {

// A const pointer at namespace scope has internal linkage by default; the extern declaration in
// the header is what makes this one visible to other sources.
const char* const kFromUrlDoc =
    "Create a client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), "
    "unix://[[username]:password@]/path/to/socket[?db=N], "
    "redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service_name[/db]"
    "[?sentinel_username=U&sentinel_password=P] (the master of a Redis Sentinel service, looked up again after a "
    "failover; rediss+sentinel:// for TLS). Its calls release the interpreter lock while they wait "
    "and can be interrupted with Ctrl-C.";

const char* const kClusterFromUrlDoc =
    "Create a Redis Cluster client from a URL naming one or more seed nodes: "
    "redis://[[username]:password@]host:port[,host:port...], or rediss://... (TLS). Its calls release the "
    "interpreter lock while they wait and can be interrupted with Ctrl-C.";

const char* const kFindSentinelMasterDoc =
    "Ask the sentinels of a redis+sentinel:// URL for the master of its service, as every connection of "
    "RedisClient.from_url(url) does, and check with ROLE that it is one. Returns ((host, port), [the sentinels that "
    "answered, as host:port]); raises RedisConnectionError naming every sentinel asked and what it said.";

namespace {

// Lets the interpreter run its signal handlers while the main thread waits
// for a reply; a handler that raised (KeyboardInterrupt) ends the wait.
std::function<void()> interrupt_check() {
    // These Python calls need the interpreter lock. The returned function captures the plain
    // number and no Python object, so it can be copied, called and destroyed without the lock.
    const auto main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return [main_thread] {
        // Python runs signal handlers in the main thread only, so other threads return here
        // without the cost of taking the lock.
        if (PyThread_get_thread_ident() != main_thread) {
            return;
        }
        py::gil_scoped_acquire gil;
        // A nonzero result leaves the Python exception pending on this thread, and Interrupted
        // merely ends the wait. Whoever catches it must raise the pending exception with the lock
        // held, as find_sentinel_master does.
        if (PyErr_CheckSignals() != 0) {
            throw Interrupted();
        }
    };
}

// The options from_url's keywords and URL give. They are checked when the
// client is made from them.
ClientOptions url_options(const ParsedUrl& parsed, int pool_size, int connect_timeout_ms,
                          std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                          bool enable_console_logging, TlsFiles tls_files) {
    ClientOptions options;
    options.entry = ClientOptions::Entry::from_url;
    // A negative count becomes a huge one, which is refused.
    options.pool_size = static_cast<size_t>(pool_size);
    options.log_file = std::move(log_file);
    options.enable_console_logging = enable_console_logging;
    options.ssl_ca_certs = std::move(tls_files.ca_certs);
    options.ssl_certfile = std::move(tls_files.certfile);
    options.ssl_keyfile = std::move(tls_files.keyfile);
    ConnectOptions& connect = options.connect;
    if (parsed.unix_path.empty() && !parsed.nodes.empty()) {
        connect.host = parsed.nodes.front().host;
        connect.port = parsed.nodes.front().port;
    } else {
        connect.unix_path = parsed.unix_path;
    }
    connect.username = parsed.username;
    connect.password = parsed.password;
    connect.db = parsed.db;
    connect.tls = parsed.tls;
    connect.connect_timeout_ms = connect_timeout_ms;
    connect.command_timeout_ms = command_timeout_ms;
    connect.keepalive = true;
    connect.polled = true;
    // Calls into Python, so url_options has to run before the interpreter lock is released.
    connect.check_interrupts = interrupt_check();
    return options;
}

// Makes the client without the interpreter lock, then PINGs: a server that
// wants a password and got none accepts the connection and refuses every
// command, which is found out now.
template <typename Make>
auto open_client(Make&& make) -> decltype(make()) {
    // make runs without the lock and must not touch Python objects, which is why the callers
    // finish their options first. client is declared after release, so if ping throws, the client
    // is destroyed before the lock is taken back.
    py::gil_scoped_release release;
    auto client = make();
    client->ping();
    return client;
}

}  // namespace

ClientOptions server_url_options(const std::string& url, int pool_size, int connect_timeout_ms,
                                 std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                 bool enable_console_logging, TlsFiles tls_files) {
    // Tested first because Sentinel URLs have a parser of their own. This branch returns, so
    // log_file and tls_files are moved from once on either path.
    if (is_sentinel_url(url)) {
        ParsedSentinelUrl parsed = parse_sentinel_url(url);
        ClientOptions options = url_options(parsed.master, pool_size, connect_timeout_ms, command_timeout_ms,
                                            std::move(log_file), enable_console_logging, std::move(tls_files));
        // Added afterwards because url_options sees just the parsed master part. Copies of the
        // options share this one constant configuration.
        options.connect.sentinel = std::make_shared<const SentinelConfig>(std::move(parsed.sentinel));
        return options;
    }
    return url_options(parse_url(url, false), pool_size, connect_timeout_ms, command_timeout_ms,
                       std::move(log_file), enable_console_logging, std::move(tls_files));
}

std::unique_ptr<RedisClient> client_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                             std::optional<int> command_timeout_ms,
                                             std::optional<std::string> log_file, bool enable_console_logging,
                                             std::optional<std::string> ssl_ca_certs,
                                             std::optional<std::string> ssl_certfile,
                                             std::optional<std::string> ssl_keyfile) {
    const ClientOptions options =
        server_url_options(url, pool_size, connect_timeout_ms, command_timeout_ms, std::move(log_file),
                           enable_console_logging, {std::move(ssl_ca_certs), std::move(ssl_certfile),
                                                    std::move(ssl_keyfile)});
    // The lambda may hold options by reference because open_client runs it before returning.
    return open_client([&] { return std::make_unique<RedisClient>(options); });
}

ClusterUrlOptions cluster_url_options(const std::string& url, int pool_size, int connect_timeout_ms,
                                      std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                      bool enable_console_logging, TlsFiles tls_files) {
    const ParsedUrl parsed = parse_url(url, true);
    // The URL parser can yield a socket path or a database number here too, so both are refused at
    // this point. pybind11 turns std::invalid_argument into ValueError.
    if (!parsed.unix_path.empty()) {
        throw std::invalid_argument("invalid Redis URL: a cluster is reached over TCP (redis:// or rediss://)");
    }
    // A database of 0 passes and 3 is refused, before a connection is attempted.
    if (parsed.db != 0) {
        throw std::invalid_argument("invalid Redis URL: a cluster has only database 0");
    }
    // The nodes are copied, not moved, because url_options still reads the first of them from
    // parsed.
    return {parsed.nodes, url_options(parsed, pool_size, connect_timeout_ms, command_timeout_ms, std::move(log_file),
                                      enable_console_logging, std::move(tls_files))};
}

std::unique_ptr<RedisClusterClient> cluster_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                                     std::optional<int> command_timeout_ms,
                                                     std::optional<std::string> log_file,
                                                     bool enable_console_logging,
                                                     std::optional<std::string> ssl_ca_certs,
                                                     std::optional<std::string> ssl_certfile,
                                                     std::optional<std::string> ssl_keyfile) {
    // Built while the interpreter lock is still held, and kept in this frame so that the lambda's
    // references to the seeds and options stay valid during open_client.
    const ClusterUrlOptions cluster =
        cluster_url_options(url, pool_size, connect_timeout_ms, command_timeout_ms, std::move(log_file),
                            enable_console_logging,
                            {std::move(ssl_ca_certs), std::move(ssl_certfile), std::move(ssl_keyfile)});
    return open_client([&] { return std::make_unique<RedisClusterClient>(cluster.seeds, cluster.options); });
}

std::pair<std::pair<std::string, int>, std::vector<std::string>> find_sentinel_master(
    const std::string& url, int connect_timeout_ms, std::optional<std::string> ssl_ca_certs) {
    if (!is_sentinel_url(url)) {
        throw std::invalid_argument("invalid Redis URL: expected redis+sentinel:// or rediss+sentinel://");
    }
    ParsedSentinelUrl parsed = parse_sentinel_url(url);
    // A one-off lookup: pool size 1, no command timeout, no logging, and a CA file as the sole TLS
    // file. The sentinels are not put into these options but go to find_master as a separate
    // argument.
    const ConnectOptions options = checked_connect_options(
        url_options(parsed.master, 1, connect_timeout_ms, std::nullopt, std::nullopt, false,
                    {std::move(ssl_ca_certs), std::nullopt, std::nullopt}));
    // Declared outside the try block so that the result outlives the scope in which the lock is
    // released.
    MasterFound found;
    try {
        py::gil_scoped_release release;
        found = find_master(parsed.sentinel, options);
    } catch (const Interrupted&) {
        // Leaving the try block has already destroyed release, so the lock is held again here.
        // error_already_set needs that, as it picks up the exception the signal handler left
        // pending, such as KeyboardInterrupt.
        throw py::error_already_set();
    }
    return {{found.master.host, found.master.port}, std::move(found.answered)};
}

}  // namespace vorn
