#!/usr/bin/python3
"""A tenant's origin for traffic tests: plain HTTP and TLS listeners that answer every GET with
a token and the Host header they saw, and record each request.

usage: traffic_origin.py TOKEN LOG READY CERT KEY KIND:IP:PORT...

KIND is "http" or "https" (TLS with CERT and KEY). Every request appends one line to LOG:
"KIND IP:PORT HOST". READY is written once every listener is bound. SIGTERM ends it.
"""

import http.server
import signal
import socketserver
import ssl
import sys
import threading

token, log_path, ready_path, cert, key = sys.argv[1:6]
listeners = sys.argv[6:]
log_lock = threading.Lock()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def handler_for(kind, ip, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            host = self.headers.get("Host", "")
            with log_lock, open(log_path, "a") as f:
                f.write("%s %s:%d %s\n" % (kind, ip, port, host))
            body = ("%s host=%s\n" % (token, host)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    servers = []
    for spec in listeners:
        kind, ip, port = spec.split(":")
        srv = Server((ip, int(port)), handler_for(kind, ip, int(port)))
        if kind == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        servers.append(srv)
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    with open(ready_path, "w") as f:
        f.write("ready\n")
    signal.pause()


if __name__ == "__main__":
    main()
