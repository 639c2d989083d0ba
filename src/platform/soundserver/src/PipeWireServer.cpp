// PipeWire through its library. The sink is an ALSA sink adapter that the
// server makes from the "adapter" factory on this connection's behalf: it
// belongs to the connection, so the server removes it when this process
// disconnects or dies. The default output is the "default" metadata's
// "default.configured.audio.sink", which the session manager (WirePlumber)
// follows and remembers (the same key `wpctl set-default` writes).

#include "Backend.h"
#include "SinkDefinition.h"

#if TAVRO_HAVE_PIPEWIRE

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace tavro::soundserver {

namespace {

// Every wait for the server's answer ends after this many seconds; waitUntil turns it into an
// absolute deadline on the loop's clock.
constexpr int kReplySeconds = 5;

// Keeps one PipeWire connection served by its own thread loop. The registry listener collects the
// ids of nodes named definition::kName and the id of the "default" metadata, and the node listener
// follows the sink this connection asked for. Each public call locks the loop, sends its request,
// then sleeps on the loop's condition until a callback signals the state it waits for or the
// connection breaks.
class PipeWireServer final : public Backend {
public:
    PipeWireServer()
    {
        // pw_init runs once per process, however many backends are made.
        static std::once_flag initialised;
        std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    }
    // disconnect stops the loop's thread before anything is destroyed, so no callback can run on a
    // half-freed object.
    ~PipeWireServer() override { disconnect(); }

    Server server() const override { return Server::PipeWire; }
    bool queriesAreCostly() const override { return false; }

    bool connect() override
    {
        // broken_ is set on the loop's thread by the core error callback, so it is read under the
        // loop lock.
        if (core_ != nullptr) {
            Locked locked(loop_);
            if (!broken_)
                return true;
        }
        // A broken or missing connection is dropped first; this also clears broken_ and the cached
        // global ids.
        dropCore();
        // The loop and the context stay between attempts; only the connection is made again.
        if (loop_ == nullptr) {
            loop_ = pw_thread_loop_new("SoundServer", nullptr);
            if (loop_ == nullptr)
                return false;
            context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
            if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
                // Tears down whatever was made, leaving loop_ null so the next attempt builds the
                // loop and context again.
                disconnect();
                return false;
            }
        }
        Locked locked(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr)
            return false;
        pw_core_add_listener(core_, &coreListener_, &coreEvents(), this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents(), this);
        // The sync's done arrives after the registry has announced the globals that already exist,
        // so hasSink answers from a full list straight after connecting.
        if (roundTrip())
            return true;
        // The loop is already locked here, so the variant that does not lock again is used.
        dropCoreLocked();
        return false;
    }

    bool hasSink() override
    {
        Locked locked(loop_);
        // Counts any node with the sink's name, this connection's or one declared elsewhere.
        return !sinkGlobals_.empty();
    }

    bool addSink(std::string& error) override
    {
        Locked locked(loop_);
        // Our node already exists on the server: nothing to do.
        if (node_ != nullptr && nodeState_ == NodeState::Bound)
            return true;
        // Clears a proxy that is still waiting or has failed before a new one is requested.
        dropNode();
        pw_properties* properties = pw_properties_new(nullptr, nullptr);
        for (const auto& property : definition::kPipeWireProperties)
            pw_properties_set(properties, property.key, property.value);
        node_ = static_cast<pw_proxy*>(
            pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &properties->dict, 0));
        pw_properties_free(properties);
        if (node_ == nullptr) {
            error = "cannot ask for the node";
            return false;
        }
        nodeState_ = NodeState::Waiting;
        nodeError_.clear();
        pw_proxy_add_listener(node_, &nodeListener_, &nodeEvents(), this);
        // Ends on bound, error or removed from the node, on a lost connection, or after
        // kReplySeconds.
        waitUntil([this] { return nodeState_ != NodeState::Waiting || broken_; });
        if (nodeState_ == NodeState::Bound)
            return true;
        // Failed carries the server's own message; otherwise the connection was lost, or the wait
        // timed out.
        error = nodeState_ == NodeState::Failed ? nodeError_ : broken_ ? "the server went away" : "no answer";
        dropNode();
        return false;
    }

    bool removeSink(std::string& error) override
    {
        Locked locked(loop_);
        // Destroying our proxy is enough for our own node; any other node of that name is
        // destroyed through the registry below.
        dropNode();  // ours: the server removes it with its proxy
        for (uint32_t id : sinkGlobals_)
            pw_registry_destroy(registry_, id);  // one a fragment declared
        // Success is judged by the registry's removal events, not by the requests sent.
        waitUntil([this] { return sinkGlobals_.empty() || broken_; });
        if (sinkGlobals_.empty())
            return true;
        error = broken_ ? "the server went away" : "the server kept the sink";
        return false;
    }

    bool makeSinkDefault(std::string& error) override
    {
        Locked locked(loop_);
        // The id comes from the registry listener; it stays invalid while the server has published
        // no metadata named "default".
        if (metadataGlobal_ == SPA_ID_INVALID) {
            error = "the server has no \"default\" metadata (is WirePlumber running?)";
            return false;
        }
        auto* metadata = static_cast<pw_metadata*>(
            pw_registry_bind(registry_, metadataGlobal_, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (metadata == nullptr) {
            error = "cannot bind the \"default\" metadata";
            return false;
        }
        // The value is a JSON object such as { "name": "tavro" } built from definition::kName.
        const std::string value = std::string("{ \"name\": \"") + definition::kName + "\" }";
        pw_metadata_set_property(metadata, PW_ID_CORE, "default.configured.audio.sink", "Spa:String:JSON",
                                 value.c_str());
        // Waits until the server has handled the set before the temporary proxy is destroyed.
        const bool answered = roundTrip();
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        if (!answered)
            error = broken_ ? "the server went away" : "no answer";
        return answered;
    }

private:
    // None: no proxy. Waiting: asked for, no answer yet. Bound: the server made it. Failed: error
    // or removed, with nodeError_ saying why.
    enum class NodeState { None, Waiting, Bound, Failed };

    // Holds the loop lock for a scope; callbacks run with that lock held, so the fields they write
    // are only touched under it.
    struct Locked {
        explicit Locked(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
        ~Locked() { pw_thread_loop_unlock(loop_); }
        pw_thread_loop* loop_;
    };

    /// Waits (loop locked) until `done` holds, at most kReplySeconds.
    template <typename Condition>
    bool waitUntil(Condition done)
    {
        timespec deadline{};
        // The deadline is fixed once, so signals for unrelated events do not stretch the wait.
        pw_thread_loop_get_time(loop_, &deadline, int64_t(kReplySeconds) * SPA_NSEC_PER_SEC);
        while (!done())
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0)
                return done();
        return true;
    }

    /// Everything sent so far has been handled by the server (loop locked).
    bool roundTrip()
    {
        syncDone_ = false;
        // The returned sequence is what the done callback compares with, so only the answer to
        // this sync counts.
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, syncSeq_);
        return waitUntil([this] { return syncDone_ || broken_; }) && syncDone_;
    }

    void dropNode()
    {
        if (node_ == nullptr)
            return;
        // The listener is unhooked before the proxy goes, so no node event reaches this object
        // afterwards.
        spa_hook_remove(&nodeListener_);
        pw_proxy_destroy(node_);
        node_ = nullptr;
        nodeState_ = NodeState::None;
    }

    /// Forgets the connection (loop locked, or its thread stopped).
    void dropCoreLocked()
    {
        dropNode();
        if (registry_ != nullptr) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_ != nullptr) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        // Global ids belong to the old connection and are forgotten with it.
        sinkGlobals_.clear();
        metadataGlobal_ = SPA_ID_INVALID;
        // A fresh connection starts unbroken; only this function clears the flag.
        broken_ = false;
    }

    void dropCore()
    {
        if (loop_ == nullptr)
            return;
        Locked locked(loop_);
        dropCoreLocked();
    }

    void disconnect()
    {
        // Once the loop's thread has stopped, the connection can be dropped without its lock.
        if (loop_ != nullptr)
            pw_thread_loop_stop(loop_);
        dropCoreLocked();
        if (context_ != nullptr)
            pw_context_destroy(context_);
        context_ = nullptr;
        if (loop_ != nullptr)
            pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

    // Events (the loop's thread, loop locked).
    static const pw_core_events& coreEvents()
    {
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, uint32_t id, int seq) {
                auto* self = static_cast<PipeWireServer*>(data);
                // Only the done for the latest roundTrip's sequence ends its wait.
                if (id == PW_ID_CORE && seq == self->syncSeq_) {
                    self->syncDone_ = true;
                    pw_thread_loop_signal(self->loop_, false);
                }
            };
            e.error = [](void* data, uint32_t id, int, int res, const char*) {
                auto* self = static_cast<PipeWireServer*>(data);
                // Only a broken pipe on the core counts as a lost connection; other errors are
                // ignored here.
                if (id == PW_ID_CORE && res == -EPIPE) {
                    self->broken_ = true;
                    pw_thread_loop_signal(self->loop_, false);
                }
            };
            return e;
        }();
        return events;
    }

    static const pw_registry_events& registryEvents()
    {
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
                auto* self = static_cast<PipeWireServer*>(data);
                if (props == nullptr)
                    return;
                if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
                    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
                    // Matched by node name alone, so nodes from any client with this name are
                    // collected.
                    if (name != nullptr && std::strcmp(name, definition::kName) == 0)
                        self->sinkGlobals_.insert(id);
                } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
                    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
                    if (name != nullptr && std::strcmp(name, "default") == 0)
                        self->metadataGlobal_ = id;
                }
                // Every announcement wakes the waiters, which then test their own conditions.
                pw_thread_loop_signal(self->loop_, false);
            };
            e.global_remove = [](void* data, uint32_t id) {
                auto* self = static_cast<PipeWireServer*>(data);
                // Erasing an id that is not in the set does nothing, so every removal can be
                // passed through.
                self->sinkGlobals_.erase(id);
                if (id == self->metadataGlobal_)
                    self->metadataGlobal_ = SPA_ID_INVALID;
                pw_thread_loop_signal(self->loop_, false);
            };
            return e;
        }();
        return events;
    }

    static const pw_proxy_events& nodeEvents()
    {
        static const pw_proxy_events events = [] {
            pw_proxy_events e{};
            e.version = PW_VERSION_PROXY_EVENTS;
            e.bound = [](void* data, uint32_t) {
                auto* self = static_cast<PipeWireServer*>(data);
                // A late bound after an error or removal does not turn the node into a success.
                if (self->nodeState_ == NodeState::Waiting)
                    self->nodeState_ = NodeState::Bound;
                pw_thread_loop_signal(self->loop_, false);
            };
            e.error = [](void* data, int, int res, const char* message) {
                auto* self = static_cast<PipeWireServer*>(data);
                self->nodeState_ = NodeState::Failed;
                // The server's message, if any, followed by the error code's text in brackets.
                self->nodeError_ = std::string(message != nullptr ? message : "") + " (" + spa_strerror(res) + ")";
                pw_thread_loop_signal(self->loop_, false);
            };
            e.removed = [](void* data) {
                auto* self = static_cast<PipeWireServer*>(data);
                // Gone from the server (refused, or removed later): made again when needed.
                if (self->nodeState_ != NodeState::Failed)
                    self->nodeError_ = "the server removed the node";
                self->nodeState_ = NodeState::Failed;
                pw_thread_loop_signal(self->loop_, false);
            };
            return e;
        }();
        return events;
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook nodeListener_{};
    pw_proxy* node_ = nullptr;
    NodeState nodeState_ = NodeState::None;
    std::string nodeError_;
    // Registry ids of every node named definition::kName, including ours once the server has made
    // it.
    std::set<uint32_t> sinkGlobals_;
    uint32_t metadataGlobal_ = SPA_ID_INVALID;
    // Sequence number of the latest sync sent by roundTrip.
    int syncSeq_ = 0;
    bool syncDone_ = false;
    // Set by a broken-pipe core error; cleared when the connection is dropped.
    bool broken_ = false;
};

}  // namespace

// Each backend owns its own loop, context and connection.
std::unique_ptr<Backend> makePipeWireBackend() { return std::make_unique<PipeWireServer>(); }

}  // namespace tavro::soundserver

#else

namespace tavro::soundserver {
// Built without PipeWire support, no PipeWire backend can be made.
std::unique_ptr<Backend> makePipeWireBackend() { return nullptr; }
}  // namespace tavro::soundserver

#endif
