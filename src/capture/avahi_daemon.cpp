// The Avahi client as the mDNS daemon of discovery.
//
// Avahi keeps its own cache and passes unsolicited announcements to browsers
// by itself, so "accept unsolicited" has nothing to switch on here. The
// client runs on Avahi's threaded poll; its callbacks only turn Avahi's
// reports into browse events on the channel.
//
// Avahi reports a service once per interface and IP protocol it was seen on,
// and resolves each of those separately (with the address family of that
// protocol). One logger therefore shows up as several items whose addresses are
// merged into one record under the full instance name; the record goes only
// when its last item is removed.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <tuple>

#include "live_source.hpp"
#include "mdns.hpp"

namespace qv::capture {

namespace {

// One sighting of a service: an instance seen on two interfaces over both IPv4 and IPv6 makes four
// keys with the same full_name. The map orders by interface, then protocol, then name, so items of
// one name need not be adjacent and merged() scans them all.
struct ItemKey {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string full_name;
    auto operator<=>(const ItemKey&) const = default;
};

// The item owns its resolver, which must be freed before the item leaves the map. resolved stays
// empty until the first successful answer; a higher resolved_seq means newer data.
struct Item {
    std::string name, type, domain;
    AvahiServiceResolver* resolver = nullptr;
    std::optional<ServiceResolved> resolved;
    std::uint64_t resolved_seq = 0;
};

// Once the poll thread runs, callbacks come on it with the poll lock held, so browse() and
// stop_browse() take that lock before touching the browser, the items or the channel. The static
// callbacks reach the object through userdata, so it must stay in place until shutdown() has
// stopped the thread.
class AvahiDaemon final : public MdnsDaemon {
public:
    AvahiDaemon() = default;
    ~AvahiDaemon() override { shutdown(); }

    // The client is created before the thread starts, so no lock is needed. On an error the parts
    // already made stay in the members, and the destructor releases them through shutdown().
    std::expected<void, std::string> open() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiDaemon::on_client, this,
                                   &error);
        if (!client_) return std::unexpected(std::string(avahi_strerror(error)));
        if (avahi_threaded_poll_start(poll_) < 0)
            return std::unexpected(std::string("cannot start the Avahi poll thread"));
        started_ = true;
        return {};
    }

    std::expected<void, std::string> set_accept_unsolicited(bool) override { return {}; }

    std::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view service_type) override {
        auto [type, domain] = split_type(service_type);
        avahi_threaded_poll_lock(poll_);
        // The channel is set before the browser exists, and both under the lock, so the first
        // event already finds a channel to go to.
        channel_ = std::make_shared<BrowseChannel>();
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                             domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0),
                                             &AvahiDaemon::on_browse, this);
        // The client's error number is read before the lock is released, as later client work
        // could replace it.
        std::string error = browser_ ? std::string{} : avahi_strerror(avahi_client_errno(client_));
        auto channel = channel_;
        avahi_threaded_poll_unlock(poll_);
        if (!browser_) return std::unexpected(error);
        return channel;
    }

    // Frees the browser and its resolvers but keeps the client and the poll thread. The channel is
    // not closed here; shutdown() does that.
    void stop_browse(std::string_view) override {
        if (!started_) return;
        avahi_threaded_poll_lock(poll_);
        free_browse_locked();
        avahi_threaded_poll_unlock(poll_);
    }

    // The thread is stopped first and without the lock, because stopping waits for it to end. No
    // callback can run after that, so the rest needs no lock. Browser and resolvers go before
    // their client, and the client before the poll it runs on. The pointers are reset, so the
    // destructor can run this again after an explicit call.
    void shutdown() override {
        if (poll_ && started_) avahi_threaded_poll_stop(poll_);
        started_ = false;
        free_browse_locked();
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        if (poll_) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        if (channel_) channel_->close();
        channel_.reset();
    }

private:
    // "_http._tcp.local." gives {"_http._tcp", "local"}. Without the suffix the domain is empty,
    // which browse() passes as null for Avahi's default domain. The size test keeps a bare
    // ".local" from becoming an empty type.
    static std::pair<std::string, std::string> split_type(std::string_view full) {
        std::string t(full);
        while (!t.empty() && t.back() == '.') t.pop_back();
        const std::string suffix = ".local";
        if (t.size() > suffix.size() && t.ends_with(suffix)) return {t.substr(0, t.size() - suffix.size()), "local"};
        return {t, ""};
    }

    // "Logger", "_http._tcp" and "local" give "Logger._http._tcp.local."; trailing dots of the
    // domain are dropped first so that one remains. Both callbacks build their keys here, since a
    // different spelling would miss the item.
    static std::string full_name(const char* name, const char* type, const char* domain) {
        std::string d = domain ? domain : "local";
        while (!d.empty() && d.back() == '.') d.pop_back();
        return std::string(name) + "." + type + "." + d + ".";
    }

    // Needs the poll lock or a stopped thread. The resolvers are freed before the map is cleared,
    // because the items hold the pointers to them.
    void free_browse_locked() {
        for (auto& [key, item] : items_) {
            if (item.resolver) avahi_service_resolver_free(item.resolver);
        }
        items_.clear();
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    // The merged report of every resolved item of `name`; none when no item of
    // it is resolved.
    std::optional<ServiceResolved> merged(const std::string& name) const {
        // Addresses are collected from all matching items, each once; the other fields come from
        // the newest answer. If answer 4 gave address A and answer 7 gave B, the result lists both
        // with the host, port and TXT data of answer 7.
        std::optional<ServiceResolved> out;
        std::uint64_t newest = 0;
        std::vector<std::string> addresses;
        for (const auto& [key, item] : items_) {
            if (key.full_name != name || !item.resolved) continue;
            for (const auto& a : item.resolved->addresses) {
                if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
            }
            if (!out || item.resolved_seq > newest) {
                out = item.resolved;
                newest = item.resolved_seq;
            }
        }
        if (out) out->addresses = std::move(addresses);
        return out;
    }

    void push(BrowseEvent e) {
        if (channel_) channel_->push(std::move(e));
    }

    // Avahi may call this from inside avahi_client_new, before client_ is assigned, so it uses the
    // client it is handed.
    static void on_client(AvahiClient* client, AvahiClientState state, void*) {
        if (state == AVAHI_CLIENT_FAILURE) {
            write_stderr_line(std::string("[mdns] Avahi client failed: ") + avahi_strerror(avahi_client_errno(client)));
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* userdata) {
        auto* self = static_cast<AvahiDaemon*>(userdata);
        if (event == AVAHI_BROWSER_NEW) {
            ItemKey key{interface, protocol, full_name(name, type, domain)};
            auto& item = self->items_[key];
            // A repeated report keeps the resolver already running; an item whose resolver could
            // not be created gets another try.
            if (item.resolver) return;
            item.name = name;
            item.type = type;
            item.domain = domain ? domain : "local";
            // Resolve with the address family of the protocol it was seen on.
            item.resolver = avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, protocol,
                                                       AvahiLookupFlags(0), &AvahiDaemon::on_resolve, self);
        } else if (event == AVAHI_BROWSER_REMOVE) {
            ItemKey key{interface, protocol, full_name(name, type, domain)};
            auto it = self->items_.find(key);
            if (it != self->items_.end()) {
                if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
                self->items_.erase(it);
            }
            // While another item of the name is resolved, the removal goes out as an update with
            // the remaining addresses. ServiceRemoved is sent when no resolved item is left.
            if (auto rest = self->merged(key.full_name)) {
                self->push(std::move(*rest));
            } else {
                std::string t = std::string(type) + "." + (domain ? domain : "local") + ".";
                self->push(ServiceRemoved{std::move(t), key.full_name});
            }
        } else if (event == AVAHI_BROWSER_FAILURE) {
            write_stderr_line(std::string("[mdns] browse failed: ") +
                              avahi_strerror(avahi_client_errno(self->client_)));
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                           const char* host_name, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiDaemon*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND) return;  // a time-out leaves the item unresolved
        ItemKey key{interface, protocol, full_name(name, type, domain)};
        auto it = self->items_.find(key);
        // Drops an answer whose item has gone or now has a different resolver.
        if (it == self->items_.end() || it->second.resolver != resolver) return;
        ServiceResolved r;
        r.full_name = key.full_name;
        r.host = host_name ? host_name : "";
        r.port = port;
        if (address) {
            // Avahi marks an unspecified interface with a negative index, which is passed on as 0.
            const int family = address->proto == AVAHI_PROTO_INET6 ? AF_INET6 : AF_INET;
            r.addresses.push_back(format_ip_address(family, &address->data, interface > 0 ? interface : 0));
        }
        // The list comes in wire order, so the later of two repeated keys wins.
        std::vector<std::string> strings;
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
            // TXT strings may contain zero bytes, so the length comes from the list and not from a
            // terminator.
            strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                 avahi_string_list_get_size(l));
        }
        r.txt = parse_txt_strings(strings);
        it->second.resolved = std::move(r);
        // A resolver keeps running and can answer again when the data change; the later answer
        // replaces the earlier one and takes a higher number.
        it->second.resolved_seq = ++self->seq_;
        if (auto m = self->merged(key.full_name)) self->push(std::move(*m));
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool started_ = false;
    std::shared_ptr<BrowseChannel> channel_;
    std::map<ItemKey, Item> items_;
    std::uint64_t seq_ = 0;
};

}  // namespace

// If opening fails, the partly opened daemon is destroyed on return and only the error text
// reaches the caller.
std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_avahi_daemon() {
    auto daemon = std::make_unique<AvahiDaemon>();
    if (auto r = daemon->open(); !r) return std::unexpected(r.error());
    return daemon;
}

}  // namespace qv::capture
