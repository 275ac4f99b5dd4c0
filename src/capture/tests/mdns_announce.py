#!/usr/bin/python3
"""Announces one logger over mDNS until a stop file appears, then sends the
goodbye. Runs inside the test's own network namespace (python3-zeroconf).

usage: mdns_announce.py INTERFACE_ADDRESS... --name NAME --server HOST --port N
                        --stop-file PATH --txt-hex HEX [--txt-hex HEX ...]
Each TXT string is given in hex so that any bytes (also invalid UTF-8) pass.
"""
import argparse
import os
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_vorlix-log._tcp.local."


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("addresses", nargs="+")
    p.add_argument("--name", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--stop-file", required=True)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--txt-hex", action="append", default=[])
    a = p.parse_args()

    txt = b"".join(bytes([len(b)]) + b for b in (bytes.fromhex(h) for h in a.txt_hex))
    packed = []
    for addr in a.addresses:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        packed.append(socket.inet_pton(family, addr.split("%")[0]))
    info = ServiceInfo(SERVICE_TYPE, a.name + "." + SERVICE_TYPE, port=a.port, properties=txt,
                       server=a.server, addresses=packed)
    zc = Zeroconf(ip_version=IPVersion.All)
    zc.register_service(info, allow_name_change=False)
    open(a.ready_file, "w").close()
    while not os.path.exists(a.stop_file):
        time.sleep(0.05)
    zc.unregister_service(info)  # sends the goodbye
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
