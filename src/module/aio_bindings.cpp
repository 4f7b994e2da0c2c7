/*
 * Exposes two asyncio Redis clients to Python, one for a single server or Sentinel service and one
 * for a cluster, with one shared set of methods. Each from_url factory checks its arguments, turns
 * the URL into options, picks the log and wraps a shared client in a Handle, the object Python
 * holds. A command method goes through live, which refuses an unconstructed instance, then encodes
 * a complete request and passes it to the submit overload for its client type. The PythonErrors
 * object and asyncio's get_running_loop are obtained once at registration and shared by both
 * factories.
 */
#include "module/aio_bindings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "aio/client.h"
#include "aio/cluster_client.h"
#include "cluster/slot.h"
#include "module/from_url.h"
#include "net/request_encoder.h"
#include "scripts/script_commands.h"

namespace py = pybind11;

namespace vorn {

namespace {

const char* const kAsyncFromUrlDoc =
    "Create an asyncio client from a URL: redis://[[username]:password@]host[:port][/db], rediss://... (TLS), "
    "unix://[[username]:password@]/path/to/socket[?db=N], "
    "redis+sentinel://[[username]:password@]host[:port][,host[:port]...]/service_name[/db]"
    "[?sentinel_username=U&sentinel_password=P] (the master of a Redis Sentinel service, looked up on the event "
    "loop for every new connection and again after a failover; rediss+sentinel:// for TLS). Nothing is connected "
    "until the first call; its methods return futures of the running event loop, on whose thread its sockets are "
    "served.";

const char* const kAsyncClusterFromUrlDoc =
    "Create an asyncio Redis Cluster client from a URL naming one or more seed nodes: "
    "redis://[[username]:password@]host[:port][,host[:port]...] or rediss://... (TLS). Nothing is connected until "
    "the first call, which reads the slot map; its methods return futures of the running event loop, on whose "
    "thread its sockets are served.";

// The Python object's hold on its client. When the object goes, its
// connections go with it and calls still in flight fail.
template <typename Client>
struct Handle {
    std::shared_ptr<Client> client;

    explicit Handle(std::shared_ptr<Client> c) : client(std::move(c)) {}
    // Closes explicitly, because dropping a shared_ptr does not end a client that something else
    // still holds. After a close() from Python this is a second close, so the client's close has
    // to accept being repeated.
    ~Handle() {
        if (client) {
            client->close();
        }
    }
    // A copy would close the shared client when it died, while the original was still in use. With
    // copying deleted and no move declared, a Handle also stays at one address, which live relies
    // on when it looks that address up.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

using AsyncClientHandle = Handle<AioClient>;
using AsyncClusterHandle = Handle<AioClusterClient>;

// The overload is chosen by pointer type alone and the pointer is not read, so live can call it
// for an instance whose memory holds no constructed Handle.
const char* class_name(const AsyncClientHandle*) { return "AsyncRedisClient"; }
const char* class_name(const AsyncClusterHandle*) { return "AsyncRedisClusterClient"; }

// An instance made by __new__ alone holds raw memory, not a client: only
// constructed ones are in pybind11's registry of live instances.
template <typename Client>
Client& live(Handle<Client>& self) {
    // Looked up on the first call for each client type and then kept. The class is registered by
    // then, since Python reaches these methods through it.
    static const py::detail::type_info* type = py::detail::get_type_info(typeid(Handle<Client>));
    // The registry is searched by address and type, without reading anything inside self. This has
    // to come before self.client is touched, because in raw memory that pointer has no meaningful
    // value.
    if (!py::detail::get_object_handle(&self, type)) {
        const std::string name = class_name(&self);
        throw py::type_error(name + " object is not initialized: make one with " + name + ".from_url()");
    }
    // A closed client still passes, since close leaves the pointer in place; refusing later calls
    // is left to the client itself.
    return *self.client;
}

// Checked while the value is still signed: cast first, -1 would become a huge size_t and pass as a
// limit. So 0 and -1 raise ValueError, and 1 gives 1.
size_t checked_max_in_flight(int max_in_flight) {
    if (max_in_flight < 1) {
        throw py::value_error("max_in_flight must be at least 1, got " + std::to_string(max_in_flight));
    }
    return static_cast<size_t>(max_in_flight);
}

// Copies the bytes out, so the request no longer depends on the encoder, which is a local of the
// caller and gone once that returns.
std::string encoded(const RequestEncoder& request) { return std::string(request.data(), request.size()); }

std::string eval_sha_request(const std::string& sha, const std::vector<std::string>& keys,
                             const std::vector<int64_t>& args) {
    // The encoder takes its word count up front, so eval_sha_argc and add_eval_sha must be given
    // the same keys and args. A count that differed from the words added would make a malformed
    // request.
    RequestEncoder request(eval_sha_argc(keys, args));
    add_eval_sha(request, sha, keys, args);
    return encoded(request);
}

// One command as each client starts it: the single-server client on its
// connections; the cluster client where the keys live, PING and SCRIPT LOAD
// on every master.
py::object submit(AioClient& client, ReplyKind kind, std::string request, std::string script,
                  const std::vector<std::string>*) {
    // One server needs no routing, so the key list goes unused. It is in the signature so that the
    // shared templates can call either overload in the same way.
    return client.start(kind, std::move(request), std::move(script));
}

py::object submit(AioClusterClient& client, ReplyKind kind, std::string request, std::string script,
                  const std::vector<std::string>* keys) {
    // Null means a command without keys, which is not the same as an empty list: an EVALSHA with
    // zero keys passes a pointer to an empty vector and goes to route. The script is not forwarded
    // on this branch; the callers that pass null, ping and load_script, give an empty one.
    if (keys == nullptr) {
        return client.on_every_master(kind, std::move(request));
    }
    // One slot is worked out for the whole key list, and the keys are read here, so the pointer is
    // not needed once this call returns.
    return client.route(kind, keys_hash_slot(*keys), std::move(request), std::move(script));
}

// Serves both eval_sha and eval_sha_ints, which differ in the ReplyKind alone. The empty script it
// submits means there is no source to load if the server does not know the digest.
template <typename Client>
py::object eval_sha(Handle<Client>& self, ReplyKind kind, const std::string& sha, const std::vector<std::string>& keys,
                    const std::vector<int64_t>& args) {
    Client& client = live(self);
    log_eval_sha(client.log(), keys.size(), args.size(), sha);
    return submit(client, kind, eval_sha_request(sha, keys, args), std::string(), &keys);
}

// Differs from eval_sha in two ways: the keys first go through derive_keys with the prefix, and
// the source travels with the request so that the script can be loaded and run again when the
// server answers NOSCRIPT.
template <typename Client>
py::object eval_script(Handle<Client>& self, ReplyKind kind, const std::string& sha, const std::string& script,
                       const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                       const std::string& key_prefix) {
    Client& client = live(self);
    // The log line, the request and the cluster slot all use the derived keys. Routing by the
    // caller's keys instead could pick a node that does not hold the keys named in the request.
    const std::vector<std::string> derived = derive_keys(keys, key_prefix);
    log_eval_sha(client.log(), derived.size(), args.size(), sha);
    // An empty source could not be loaded anyway; a NOSCRIPT is then final.
    return submit(client, kind, eval_sha_request(sha, derived, args), script, &derived);
}

// The coroutine-facing methods both clients share.
template <typename Client>
void def_methods(py::class_<Handle<Client>>& cls) {
    using H = Handle<Client>;
    // These bodies are compiled for each client type and the submit overload supplies the
    // difference, so a method added here appears on both classes. ping, load_script, eval_sha and
    // eval_sha_ints name no arguments and take them by position; the two eval_script methods also
    // accept keywords.
    cls.def(
           "ping",
           [](H& self) {
               Client& client = live(self);
               client.log().debug("Executing PING command");
               // The number is the count of words in the command: 1 for PING, and 3 in load_script
               // for SCRIPT, LOAD and the source.
               RequestEncoder request(1);
               request.add("PING");
               return submit(client, ReplyKind::status, encoded(request), std::string(), nullptr);
           },
           "PING; a future of the server's status text.")
        .def(
            "load_script",
            [](H& self, const std::string& script) {
                Client& client = live(self);
                client.log().debug("load_script: content_len={}", script.size());
                RequestEncoder request(3);
                add_script_load(request, script);
                // Null keys send the load to every master of a cluster, so a later EVALSHA can
                // find the script on whichever master its keys lead to.
                return submit(client, ReplyKind::digest, encoded(request), std::string(), nullptr);
            },
            "Cache Lua script on Redis; a future of its SHA1.")
        .def(
            "eval_sha",
            [](H& self, const std::string& sha, const std::vector<std::string>& keys,
               const std::vector<int64_t>& args) { return eval_sha(self, ReplyKind::script_pair, sha, keys, args); },
            "Execute cached script by SHA1; a future of its first two integers, (int, float).")
        .def(
            "eval_sha_ints",
            [](H& self, const std::string& sha, const std::vector<std::string>& keys,
               const std::vector<int64_t>& args) { return eval_sha(self, ReplyKind::script_ints, sha, keys, args); },
            "Execute cached script by SHA1; a future of its whole reply, an array of integers.")
        .def(
            "eval_script",
            [](H& self, const std::string& sha, const std::string& script, const std::vector<std::string>& keys,
               const std::vector<int64_t>& args, const std::string& key_prefix) {
                return eval_script(self, ReplyKind::script_pair, sha, script, keys, args, key_prefix);
            },
            "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of (int, float). "
            "Hashing is performed internally.",
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "")
        .def(
            "eval_script_ints",
            [](H& self, const std::string& sha, const std::string& script, const std::vector<std::string>& keys,
               const std::vector<int64_t>& args, const std::string& key_prefix) {
                return eval_script(self, ReplyKind::script_ints, sha, script, keys, args, key_prefix);
            },
            "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA); a future of the script's whole "
            "reply, an array of integers. Hashing is performed internally.",
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "")
        .def(
            "close", [](H& self) { live(self).close(); },
            "Close every connection. Calls in flight and later ones raise RedisConnectionError; closing again does "
            "nothing.");
}

}  // namespace

void register_async_client(py::module_& m) {
    // Both factories capture this pointer by value, so the two classes and their clients share one
    // PythonErrors, which lives as long as one of them holds it.
    auto errors = std::make_shared<const PythonErrors>(m);
    // The function is kept, not its result: get_running_loop raises when no loop is running, and
    // none need be running while the module is imported.
    py::object get_running_loop = py::module_::import("asyncio").attr("get_running_loop");

    // No holder type is named, so pybind11 uses std::unique_ptr, which matches what from_url
    // returns. No constructor is bound either, which leaves from_url as the way to get an
    // initialized instance.
    py::class_<AsyncClientHandle> cls(
        m, "AsyncRedisClient",
        "An asyncio client of one Redis server (or of a Sentinel service's master), its connections served on the "
        "event loop's own thread with "
        "automatic pipelining; make one with from_url(). Its methods return futures.");
    cls.def_static(
           "from_url",
           [errors, get_running_loop](const std::string& url, int pool_size, int connect_timeout_ms,
                                      std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                      bool enable_console_logging, std::optional<std::string> ssl_ca_certs,
                                      std::optional<std::string> ssl_certfile,
                                      std::optional<std::string> ssl_keyfile, int max_in_flight) {
               const size_t in_flight = checked_max_in_flight(max_in_flight);
               const ClientOptions client_options =
                   server_url_options(url, pool_size, connect_timeout_ms, command_timeout_ms, std::move(log_file),
                                      enable_console_logging,
                                      {std::move(ssl_ca_certs), std::move(ssl_certfile), std::move(ssl_keyfile)});
               ConnectOptions options = checked_connect_options(client_options);
               // Comes after the argument checks above because it can open the log file and
               // replace the process-wide logger; a refused URL then leaves logging as it was. The
               // file name is read from client_options, since the parameter has been moved from.
               Log log = Log::for_client(client_options.log_file, client_options.enable_console_logging);
               // No PING is sent here, unlike in the blocking factories, so a wrong password or an
               // unreachable server shows up at the first call.
               return std::make_unique<AsyncClientHandle>(std::make_shared<AioClient>(
                   std::move(options), client_options.pool_size, std::move(log), errors, get_running_loop,
                   "AsyncRedisClient", in_flight));
           },
           kAsyncFromUrlDoc, py::arg("url"), py::kw_only(), py::arg("pool_size") = 2,
           py::arg("connect_timeout_ms") = 200, py::arg("command_timeout_ms") = py::none(),
           py::arg("log_file") = py::none(), py::arg("enable_console_logging") = false,
           py::arg("ssl_ca_certs") = py::none(), py::arg("ssl_certfile") = py::none(),
           py::arg("ssl_keyfile") = py::none(), py::arg("max_in_flight") = kDefaultMaxInFlight);
    def_methods(cls);

    py::class_<AsyncClusterHandle> cluster(
        m, "AsyncRedisClusterClient",
        "An asyncio client of a Redis Cluster, its connections served on the event loop's own thread with automatic "
        "pipelining; make one with from_url(). Its methods return futures.");
    cluster.def_static(
        "from_url",
        [errors, get_running_loop](const std::string& url, int pool_size, int connect_timeout_ms,
                                   std::optional<int> command_timeout_ms, std::optional<std::string> log_file,
                                   bool enable_console_logging, std::optional<std::string> ssl_ca_certs,
                                   std::optional<std::string> ssl_certfile, std::optional<std::string> ssl_keyfile,
                                   int max_in_flight) {
            const size_t in_flight = checked_max_in_flight(max_in_flight);
            // Parsing and checking again precede Log::for_client, so a URL refused here does not
            // disturb the current logger.
            ClusterUrlOptions parsed = cluster_url_options(
                url, pool_size, connect_timeout_ms, command_timeout_ms, std::move(log_file), enable_console_logging,
                {std::move(ssl_ca_certs), std::move(ssl_certfile), std::move(ssl_keyfile)});
            ConnectOptions options = checked_connect_options(parsed.options);
            Log log = Log::for_client(parsed.options.log_file, parsed.options.enable_console_logging);
            // The seeds are moved out of parsed while pool_size is read from parsed.options, a
            // separate member, so the order in which the arguments are evaluated does not matter.
            return std::make_unique<AsyncClusterHandle>(
                std::make_shared<AioClusterClient>(std::move(parsed.seeds), std::move(options),
                                                   parsed.options.pool_size, std::move(log), errors,
                                                   get_running_loop, in_flight));
        },
        kAsyncClusterFromUrlDoc, py::arg("url"), py::kw_only(), py::arg("pool_size") = 2,
        py::arg("connect_timeout_ms") = 200, py::arg("command_timeout_ms") = py::none(),
        py::arg("log_file") = py::none(), py::arg("enable_console_logging") = false,
        py::arg("ssl_ca_certs") = py::none(), py::arg("ssl_certfile") = py::none(),
        py::arg("ssl_keyfile") = py::none(), py::arg("max_in_flight") = kDefaultMaxInFlight);
    def_methods(cluster);
}

}  // namespace vorn
