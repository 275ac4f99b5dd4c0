#!/usr/bin/env bash
# A private mDNS world for the discovery tests:
#   two network namespaces joined by a veth pair (multicast on), a system
#   D-Bus of our own, an avahi-daemon on that bus in the browser's namespace,
#   and (on request) an announcer in the other namespace.
# Nothing here touches the machine's real interfaces: all multicast stays on
# the veth pair between the two namespaces.
#
#   mdns_netns.sh start DIR        set up; writes DIR/env (key=value lines)
#   mdns_netns.sh announce DIR ARGS...   start the announcer (mdns_announce.py)
#   mdns_netns.sh stop DIR         end every process started here, remove the namespaces
#
# DIR/bus.sock is the D-Bus socket; the caller points DBUS_SYSTEM_BUS_ADDRESS
# at it. Exit status 77 means the machine cannot create namespaces (skip).
set -euo pipefail

cmd=${1:?command}
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
id=$(basename "$dir" | tr -cd 'a-zA-Z0-9' | tail -c 8)
nsb="qvmb$id"   # the browser's namespace
nsa="qvma$id"   # the announcer's namespace

start_bg() {  # start_bg NAME command...: in its own session, pid kept in DIR/NAME.pid
    local name=$1
    shift
    setsid "$@" >"$dir/$name.log" 2>&1 < /dev/null &
    echo $! >"$dir/$name.pid"
}

case "$cmd" in
start)
    if ! ip netns add "$nsb" 2>"$dir/skip-reason"; then exit 77; fi
    if ! ip netns add "$nsa" 2>>"$dir/skip-reason"; then ip netns del "$nsb"; exit 77; fi
    echo "$nsb $nsa" >"$dir/namespaces"
    for ns in "$nsb" "$nsa"; do
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
        ip -n "$ns" link set lo up
    done
    ip -n "$nsb" link add vb type veth peer name va netns "$nsa"
    ip -n "$nsb" link set vb multicast on up
    ip -n "$nsa" link set va multicast on up
    ip -n "$nsb" addr add 192.0.2.1/24 dev vb
    ip -n "$nsa" addr add 192.0.2.2/24 dev va

    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    start_bg dbus ip netns exec "$nsb" dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf"
    for _ in $(seq 100); do [ -S "$dir/bus.sock" ] && break; sleep 0.05; done

    cat >"$dir/avahi.conf" <<CONF
[server]
host-name=qv-browser
use-ipv4=yes
use-ipv6=yes
allow-interfaces=vb
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
CONF
    # Its own /run, so its pid file and socket never meet a system daemon's.
    start_bg avahi ip netns exec "$nsb" unshare -m sh -c \
        "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
         DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus.sock exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $dir/avahi.conf"
    ok=0
    for _ in $(seq 200); do
        if DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock" dbus-send --system --print-reply \
            --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
            ok=1
            break
        fi
        sleep 0.05
    done
    if [ "$ok" != 1 ]; then
        echo "avahi-daemon did not come up: $(tail -5 "$dir/avahi.log")" >"$dir/skip-reason"
        exit 1
    fi
    {
        echo "BUS=unix:path=$dir/bus.sock"
        echo "BROWSER_IFINDEX=$(ip -n "$nsb" -o link show vb | cut -d: -f1)"
        echo "PEER_V4=192.0.2.2"
        echo "PEER_LL=$(ip -n "$nsa" -6 -o addr show dev va scope link | awk '{print $4}' | cut -d/ -f1)"
    } >"$dir/env"
    ;;
announce)
    shift 2
    nsa=$(cut -d' ' -f2 "$dir/namespaces")
    v4=192.0.2.2
    ll=$(ip -n "$nsa" -6 -o addr show dev va scope link | awk '{print $4}' | cut -d/ -f1)
    rm -f "$dir/announce.stop" "$dir/announce.ready"
    start_bg announce ip netns exec "$nsa" /usr/bin/python3 "$here/mdns_announce.py" "$v4" "$ll" \
        --stop-file "$dir/announce.stop" --ready-file "$dir/announce.ready" "$@"
    for _ in $(seq 200); do [ -e "$dir/announce.ready" ] && exit 0; sleep 0.05; done
    echo "announcer did not start: $(tail -5 "$dir/announce.log")" >&2
    exit 1
    ;;
stop)
    for name in announce avahi dbus; do
        if [ -f "$dir/$name.pid" ]; then
            pid=$(cat "$dir/$name.pid")
            # Each was started in a session of its own: end that group only.
            kill -TERM -- "-$pid" 2>/dev/null || true
            for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
            kill -KILL -- "-$pid" 2>/dev/null || true
            rm -f "$dir/$name.pid"
        fi
    done
    if [ -f "$dir/namespaces" ]; then
        for ns in $(cat "$dir/namespaces"); do ip netns del "$ns" 2>/dev/null || true; done
        rm -f "$dir/namespaces"
    fi
    ;;
*)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
