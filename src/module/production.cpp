/*
 * Turns a Redis URL and its Python keyword arguments into a connected single-server or cluster
 * client. Both factories check the pool size, parse the URL, and have one shared helper validate
 * the settings and fill in the connection options. A template then builds the client and pings it
 * before handing it over. The order matters: the options are made while the interpreter lock is
 * held, because they look up Python's main thread, and the lock is released only for building and
 * pinging.
 */
#include "module/production.h"

#include <stdexcept>
#include <utility>

#include <pybind11/pybind11.h>

#include "client/errors.h"
#include "client/tls.h"
#include "client/url.h"

namespace py = pybind11;

namespace vorn {

// The header's extern declarations give these constants external linkage; a namespace-scope const
// would otherwise be private to its source file.
const char* const kFromUrlDoc =
    "Create a client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), "
    "unix://[[username]:password@]/path/to/socket[?db=N]. Its calls release the interpreter lock while they wait "
    "and can be interrupted with Ctrl-C.";

const char* const kClusterFromUrlDoc =
    "Create a Redis Cluster client from a URL naming one or more seed nodes: "
    "redis://[[username]:password@]host:port[,host:port...], or rediss://... (TLS). Its calls release the "
    "interpreter lock while they wait and can be interrupted with Ctrl-C.";

namespace {

// Lets the interpreter run its signal handlers while the main thread waits
// for a reply; a handler that raised (KeyboardInterrupt) ends the wait.
std::function<void()> interrupt_check() {
    // Needs the interpreter lock. The ident is looked up once and captured by value, so later
    // checks on other threads need neither Python nor the lock.
    const auto main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return [main_thread] {
        // Python runs signal handlers only on its main thread, so other threads return without
        // contending for the lock.
        if (PyThread_get_thread_ident() != main_thread) {
            return;
        }
        py::gil_scoped_acquire gil;
        // Nonzero means a handler raised. The Python exception stays set on this thread, and
        // Interrupted only unwinds the C++ wait so that the binding can rethrow it.
        if (PyErr_CheckSignals() != 0) {
            throw Interrupted();
        }
    };
}

// The options every production connection shares, checked.
ConnectOptions production_options(const ParsedUrl& parsed, int connect_timeout_ms,
                                  std::optional<int> command_timeout_ms,
                                  const std::optional<std::string>& ssl_ca_certs,
                                  const std::optional<std::string>& ssl_certfile,
                                  const std::optional<std::string>& ssl_keyfile) {
    if (connect_timeout_ms < 1) {
        throw std::invalid_argument("connect_timeout_ms must be at least 1");
    }
    if (command_timeout_ms && *command_timeout_ms < 1) {
        throw std::invalid_argument("command_timeout_ms must be at least 1, or None to wait without limit");
    }
    const std::pair<const char*, const std::optional<std::string>*> tls_files[] = {
        {"ssl_ca_certs", &ssl_ca_certs}, {"ssl_certfile", &ssl_certfile}, {"ssl_keyfile", &ssl_keyfile}};
    for (const auto& [name, value] : tls_files) {
        if (value->has_value() && !parsed.tls) {
            throw std::invalid_argument(std::string(name) + " is given, but the URL does not ask for TLS (rediss://)");
        }
    }
    ConnectOptions options;
    // Without a socket path, front() needs at least one parsed node. For a cluster this is just
    // the first seed.
    if (parsed.unix_path.empty()) {
        options.host = parsed.nodes.front().host;
        options.port = parsed.nodes.front().port;
    } else {
        options.unix_path = parsed.unix_path;
    }
    options.username = parsed.username;
    options.password = parsed.password;
    options.db = parsed.db;
    options.connect_timeout_ms = connect_timeout_ms;
    options.command_timeout_ms = command_timeout_ms.value_or(0);
    options.keepalive = true;
    // Selects the poll(2) exchange, which calls check_interrupts between slices of at most 50 ms;
    // the blocking exchange never calls it.
    options.polled = true;
    options.check_interrupts = interrupt_check();
    if (parsed.tls) {
        options.tls = true;
        // Held by shared pointer, so copies of these options use one context.
        options.tls_context = make_tls_context(ssl_ca_certs, ssl_certfile, ssl_keyfile);
    }
    return options;
}

// Must run before open_client casts the size to size_t, where -1 would wrap to a huge count.
void check_pool_size(int pool_size) {
    if (pool_size < 1) {
        throw std::invalid_argument("pool_size must be at least 1");
    }
}

// Builds the client from a filled-in config without the interpreter lock,
// then PINGs: a server that wants a password and got none accepts the
// connection and refuses every command, which is found out now.
template <typename Client, typename Config>
std::unique_ptr<Client> open_client(Config config, int pool_size, std::optional<std::string> log_file,
                                    bool enable_console_logging) {
    config.pool_size = static_cast<size_t>(pool_size);
    config.log_file = std::move(log_file);
    config.enable_console_logging = enable_console_logging;
    // Declared before the client, so if the ping throws, the client is destroyed first and the
    // lock is retaken afterwards.
    py::gil_scoped_release release;
    auto client = std::make_unique<Client>(std::move(config));
    client->ping();
    return client;
}

}  // namespace

// The caller must hold the interpreter lock. A bad argument throws before any connection is tried.
std::unique_ptr<RedisClient> client_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                             std::optional<int> command_timeout_ms,
                                             std::optional<std::string> log_file, bool enable_console_logging,
                                             std::optional<std::string> ssl_ca_certs,
                                             std::optional<std::string> ssl_certfile,
                                             std::optional<std::string> ssl_keyfile) {
    check_pool_size(pool_size);
    const ParsedUrl parsed = parse_url(url, false);
    ClientConfig config;
    config.options = production_options(parsed, connect_timeout_ms, command_timeout_ms, ssl_ca_certs, ssl_certfile,
                                        ssl_keyfile);
    return open_client<RedisClient>(std::move(config), pool_size, std::move(log_file), enable_console_logging);
}

std::unique_ptr<RedisClusterClient> cluster_from_url(const std::string& url, int pool_size, int connect_timeout_ms,
                                                     std::optional<int> command_timeout_ms,
                                                     std::optional<std::string> log_file,
                                                     bool enable_console_logging,
                                                     std::optional<std::string> ssl_ca_certs,
                                             std::optional<std::string> ssl_certfile,
                                             std::optional<std::string> ssl_keyfile) {
    check_pool_size(pool_size);
    const ParsedUrl parsed = parse_url(url, true);
    if (!parsed.unix_path.empty()) {
        throw std::invalid_argument("invalid Redis URL: a cluster is reached over TCP (redis:// or rediss://)");
    }
    // Redis Cluster has no SELECT for other databases; with 0, connections send none.
    if (parsed.db != 0) {
        throw std::invalid_argument("invalid Redis URL: a cluster has only database 0");
    }
    ClusterConfig config;
    config.options = production_options(parsed, connect_timeout_ms, command_timeout_ms, ssl_ca_certs, ssl_certfile,
                                        ssl_keyfile);
    for (const HostPort& node : parsed.nodes) {
        config.seeds.push_back(NodeAddress{node.host, node.port});
    }
    return open_client<RedisClusterClient>(std::move(config), pool_size, std::move(log_file),
                                           enable_console_logging);
}

}  // namespace vorn
