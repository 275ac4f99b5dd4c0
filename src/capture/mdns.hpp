// Discovery of network loggers by mDNS (service type "_vorlix-log._tcp.local.").
//
// While discovery runs, every resolved logger is kept in `MdnsState` under its
// full instance name and the whole list goes to the interface as
// `mdns-services-changed` after every change. The multicast work is done by
// an mDNS daemon behind `MdnsDaemon` (the system's Avahi daemon in the
// program; a fake in tests). Browse events travel from the daemon through a
// channel to one listener thread, which applies them one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/events.hpp"

namespace qv::capture {

inline constexpr std::string_view kLoggerServiceType = "_vorlix-log._tcp.local.";

// One network logger, written as {instanceName, host, port, addresses,
// properties} in that order.
struct DiscoveredService {
    std::string instance_name;  // full name, unchanged: "<label>._vorlix-log._tcp.local."
    std::string host;           // target host without any trailing "."
    std::uint16_t port = 0;
    std::vector<std::string> addresses;  // "192.0.2.7", "fe80::1%3"
    // TXT properties in first-seen key order; a repeated key keeps the later value.
    std::vector<std::pair<std::string, std::string>> properties;

    bool operator==(const DiscoveredService&) const = default;
};

nlohmann::ordered_json discovered_service_json(const DiscoveredService& s);

// One TXT string: the key, and the value bytes when the string had a "=".
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;  // raw bytes
};
// Splits the raw TXT strings ("key=value", "key", "key=") of a record.
std::vector<TxtEntry> parse_txt_strings(const std::vector<std::string>& strings);

// What the daemon reports.
struct ServiceResolved {
    std::string full_name;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    std::vector<TxtEntry> txt;
};
struct ServiceRemoved {
    std::string service_type;
    std::string full_name;
};
struct OtherBrowseEvent {};
using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved, OtherBrowseEvent>;

// The record kept for a resolved service: trailing dots stripped from the host,
// a TXT value that is missing or not valid UTF-8 becomes "", the later of
// repeated keys wins.
DiscoveredService make_discovered_service(const ServiceResolved& r);

// Text form of an IP address: dotted decimal, or standard IPv6 notation with
// "%<scope>" appended to a link-local address (fe80::/10) with a non-zero scope.
std::string format_ip_address(int family, const void* address_bytes, std::uint32_t scope_id);

// Browse events from the daemon to the listener thread. Closing it ends the
// listener once the queued events are drained.
class BrowseChannel {
public:
    void push(BrowseEvent e);
    // Blocks until an event arrives; none once the channel is closed and empty.
    std::optional<BrowseEvent> pop();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<BrowseEvent> queue_;
    bool closed_ = false;
};

// A running mDNS service browser.
class MdnsDaemon {
public:
    virtual ~MdnsDaemon() = default;
    virtual std::expected<void, std::string> set_accept_unsolicited(bool accept) = 0;
    virtual std::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view service_type) = 0;
    virtual void stop_browse(std::string_view service_type) = 0;
    // Ends the daemon; closes the browse channel.
    virtual void shutdown() = 0;
};
using MdnsDaemonFactory = std::function<std::expected<std::unique_ptr<MdnsDaemon>, std::string>()>;

// The Avahi client as the daemon: needs avahi-daemon on the system D-Bus.
std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_avahi_daemon();

// Kept in the AppState's `mdns` slot.
struct MdnsState : core::Attachment {
    std::mutex mutex;
    std::unique_ptr<MdnsDaemon> daemon;  // present exactly while browsing
    std::map<std::string, DiscoveredService> services;
    bool browsing = false;
};

// The state of this AppState's `mdns` cell (created on first use).
std::shared_ptr<MdnsState> mdns_state(core::AppState& state);

// `start_mdns_discovery`. Errors: "Failed to create mDNS daemon: <text>",
// "Failed to set accept_unsolicited: <text>", "Failed to start mDNS browse: <text>".
std::expected<void, std::string> start_mdns_discovery(core::AppState& state, core::EventSink& events,
                                                      const MdnsDaemonFactory& factory = create_avahi_daemon);
// `stop_mdns_discovery`: never fails, emits nothing.
void stop_mdns_discovery(core::AppState& state);
// `get_discovered_services`: the JSON array of the current records.
std::string discovered_services_json(core::AppState& state);
// Applies one browse event (on the listener thread).
void handle_mdns_event(const BrowseEvent& event, core::EventSink& events, MdnsState& state);

}  // namespace qv::capture
