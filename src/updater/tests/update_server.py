"""Loopback HTTPS peer for the updater tests.

    update_server.py CERT KEY ROOT LOG [PORT]

Serves the files under ROOT at /files/<name> and a few scripted answers:
  /status/<code>           that status with a short body
  /redirect/<n>/<target>   302 to /redirect/<n-1>/<target>; at 0, 302 to /files/<target>
  /elsewhere/<target>      302 to the same server under the other loopback name
  /stall-headers           reads the request and never answers
  /stall-body              sends headers and 4 of 100 body bytes, then nothing
Any other path is the file at that path under ROOT, as a web site serves it.
Every request path is appended to LOG as it arrives. It listens on 127.0.0.1
at PORT (default: a free port the system picks) and prints the port on the
first line of standard output; a port in use ends it with status 1.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time

cert, key, root, log_path = sys.argv[1:5]
port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with log_lock, open(log_path, "a") as f:
            f.write(self.path + "\n")

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        parts = self.path.split("?")[0].split("/")[1:]
        host = self.headers.get("Host", "")
        port = self.server.server_address[1]
        if parts[0] == "files":
            name = "/".join(parts[1:])
            full = os.path.join(root, name)
            if not os.path.isfile(full):
                return self.send_body(404, b"missing")
            with open(full, "rb") as f:
                return self.send_body(200, f.read())
        if parts[0] == "status":
            return self.send_body(int(parts[1]), b"status body")
        if parts[0] == "redirect":
            n, target = int(parts[1]), "/".join(parts[2:])
            loc = "/files/" + target if n == 0 else "/redirect/%d/%s" % (n - 1, target)
            return self.send_body(302, b"", [("Location", loc)])
        if parts[0] == "elsewhere":
            other = "localhost" if host.startswith("127.0.0.1") else "127.0.0.1"
            loc = "https://%s:%d/files/%s" % (other, port, "/".join(parts[1:]))
            return self.send_body(302, b"", [("Location", loc)])
        if parts[0] == "stall-headers":
            time.sleep(60)
            return
        if parts[0] == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"PK\x03\x04")
            self.wfile.flush()
            time.sleep(60)
            return
        full = os.path.join(root, *[p for p in parts if p not in ("", ".", "..")])
        if os.path.isfile(full):
            with open(full, "rb") as f:
                return self.send_body(200, f.read())
        self.send_body(404, b"unknown")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


try:
    server = Server(("127.0.0.1", port), Handler)
except OSError as e:
    print("cannot listen on port %d: %s" % (port, e), file=sys.stderr, flush=True)
    sys.exit(1)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
