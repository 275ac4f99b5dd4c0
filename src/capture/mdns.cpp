/*
 * Browses for loggers over mDNS and keeps the list of services found, sending the whole list after
 * each resolved or removed service. `start_mdns_discovery` sets up the daemon and a detached
 * listener thread, which pops events from the browse channel and passes them to
 * `handle_mdns_event`. Start, stop, the listener and the JSON query share one `MdnsState`, guarded
 * by its mutex, whose `browsing` flag decides whether events still count. The listener ends once
 * its channel is closed and drained.
 */
#include "mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace qv::capture {

namespace {

// Builds each code point from its lead byte and `n` continuation bytes. For C3 A9, `cp` goes from
// 3 to (3 << 6) | 0x29 = 0xE9 and passes; C0 80 yields 0 and is refused as overlong.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at `i + n`, so a sequence cut off by the end of the
        // string fails here instead of being read past it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string strip_trailing_dots(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

void emit_services(core::EventSink& events, const std::map<std::string, DiscoveredService>& services) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, service] : services) list.push_back(discovered_service_json(service));
    // Names, hosts and TXT keys reach this point without a UTF-8 check; the replace handler
    // substitutes invalid bytes where the default one would throw.
    events.emit("mdns-services-changed", list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The shared pointers keep channel and state alive for the detached thread; `events` is a bare
// pointer and must outlive it.
void mdns_listener_thread_main(std::shared_ptr<BrowseChannel> channel, core::EventSink* events,
                               std::shared_ptr<MdnsState> state) {
    while (auto event = channel->pop()) handle_mdns_event(*event, *events, *state);
}

}  // namespace

nlohmann::ordered_json discovered_service_json(const DiscoveredService& s) {
    nlohmann::ordered_json j;
    j["instanceName"] = s.instance_name;
    j["host"] = s.host;
    j["port"] = s.port;
    j["addresses"] = s.addresses;
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.properties) props[k] = v;
    j["properties"] = std::move(props);
    return j;
}

// Splits at the first `=` only: `a=b=c` gives key `a` with value `b=c`, `a=` gives an empty value,
// and `a` alone gives no value.
std::vector<TxtEntry> parse_txt_strings(const std::vector<std::string>& strings) {
    std::vector<TxtEntry> out;
    out.reserve(strings.size());
    for (const std::string& s : strings) {
        const auto eq = s.find('=');
        // A string that starts with "=" has no key and is no property.
        if (s.empty() || eq == 0) continue;
        if (eq == std::string::npos)
            out.push_back({s, std::nullopt});
        else
            out.push_back({s.substr(0, eq), s.substr(eq + 1)});
    }
    return out;
}

DiscoveredService make_discovered_service(const ServiceResolved& r) {
    DiscoveredService s;
    s.instance_name = r.full_name;
    s.host = strip_trailing_dots(r.host);
    s.port = r.port;
    s.addresses = r.addresses;
    for (const TxtEntry& e : r.txt) {
        std::string value = e.value && valid_utf8(*e.value) ? *e.value : std::string{};
        // A repeated key keeps its first position but takes the later value. A missing or
        // non-UTF-8 value has become an empty string by now.
        auto it = std::find_if(s.properties.begin(), s.properties.end(), [&](auto& p) { return p.first == e.key; });
        if (it != s.properties.end())
            it->second = std::move(value);
        else
            s.properties.emplace_back(e.key, std::move(value));
    }
    return s;
}

// Any family other than AF_INET is read as IPv6, so `bytes` must then hold 16 bytes.
std::string format_ip_address(int family, const void* bytes, std::uint32_t scope_id) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    std::string out = text;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    // Matches fe80::/10, that is FE 80 to FE BF in the first two bytes. Such an address is
    // ambiguous without its interface, so `fe80::1` with scope 3 becomes `fe80::1%3`.
    const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    if (link_local && scope_id != 0) out += "%" + std::to_string(scope_id);
    return out;
}

void BrowseChannel::push(BrowseEvent e) {
    {
        std::lock_guard lock(mutex_);
        // Events pushed after `close` are dropped, so the queue can only shrink from then on and
        // the listener reaches its end.
        if (closed_) return;
        queue_.push_back(std::move(e));
    }
    cv_.notify_one();
}

std::optional<BrowseEvent> BrowseChannel::pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // An empty queue here means closed; events queued before `close` are still handed out first.
    if (queue_.empty()) return std::nullopt;
    BrowseEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void BrowseChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::shared_ptr<MdnsState> mdns_state(core::AppState& state) {
    // Lookup and creation share one lock, so concurrent first callers get the same state.
    std::lock_guard lock(state.mdns->mutex);
    auto current = std::dynamic_pointer_cast<MdnsState>(state.mdns->value);
    if (!current) {
        current = std::make_shared<MdnsState>();
        state.mdns->value = current;
    }
    return current;
}

std::expected<void, std::string> start_mdns_discovery(core::AppState& app_state, core::EventSink& events,
                                                      const MdnsDaemonFactory& factory) {
    auto state = mdns_state(app_state);
    // Held from the `browsing` test until discovery is set up, so two starts cannot both create a
    // daemon. The error paths return with `browsing` still false, and a later start can try again.
    std::unique_lock lock(state->mutex);
    if (state->browsing) {
        // A repeated start only sends the list again, after unlocking.
        std::map<std::string, DiscoveredService> copy = state->services;
        lock.unlock();
        emit_services(events, copy);
        return {};
    }
    auto daemon = factory();
    if (!daemon) return std::unexpected("Failed to create mDNS daemon: " + daemon.error());
    if (auto r = (*daemon)->set_accept_unsolicited(true); !r) {
        (*daemon)->shutdown();
        return std::unexpected("Failed to set accept_unsolicited: " + r.error());
    }
    auto channel = (*daemon)->browse(kLoggerServiceType);
    if (!channel) {
        (*daemon)->shutdown();
        return std::unexpected("Failed to start mDNS browse: " + channel.error());
    }
    try {
        // The listener may pop an event at once, but `handle_mdns_event` waits for the lock held
        // here, so it runs after `browsing` is set and the empty list has been sent.
        std::thread(mdns_listener_thread_main, *channel, &events, state).detach();
    } catch (const std::system_error& e) {
        // Without a listener nobody would drain the channel; stay idle.
        (*daemon)->shutdown();
        return std::unexpected("Failed to start mDNS browse: " + e.code().message());
    }
    state->daemon = std::move(*daemon);
    state->browsing = true;
    state->services.clear();
    emit_services(events, state->services);
    return {};
}

void stop_mdns_discovery(core::AppState& app_state) {
    auto state = mdns_state(app_state);
    std::lock_guard lock(state->mutex);
    // Moving the daemon out leaves a null pointer behind, so a stop without a running browse, or a
    // second stop, skips the shutdown.
    if (auto daemon = std::move(state->daemon)) {
        daemon->stop_browse(kLoggerServiceType);
        daemon->shutdown();
    }
    state->browsing = false;
    // Unlike a start, a stop sends no list event.
    state->services.clear();
}

std::string discovered_services_json(core::AppState& app_state) {
    auto state = mdns_state(app_state);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    {
        std::lock_guard lock(state->mutex);
        for (const auto& [name, service] : state->services) list.push_back(discovered_service_json(service));
    }
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handle_mdns_event(const BrowseEvent& event, core::EventSink& events, MdnsState& state) {
    std::lock_guard lock(state.mutex);
    // Events of a stopped browse may still sit in the channel; without this test they would refill
    // the list that stop has cleared.
    if (!state.browsing) return;
    if (const auto* r = std::get_if<ServiceResolved>(&event)) {
        // Keyed by full name, so a service resolved again replaces its entry instead of adding a
        // second one.
        state.services[r->full_name] = make_discovered_service(*r);
        // Sent under the lock, so lists go out in the order in which the changes were made.
        emit_services(events, state.services);
    } else if (const auto* gone = std::get_if<ServiceRemoved>(&event)) {
        state.services.erase(gone->full_name);
        emit_services(events, state.services);
    }
}

}  // namespace qv::capture
