#!/usr/bin/python3
"""A scripted HTTPS stand-in for the resource API.

The script file (JSON) maps a request path, query included, to a list of replies:

    {"version": 1, "routes": {"/api/v1/l7/resource/7/global": [
        {"status": 503, "body": "busy"},
        {"status": 200, "body": "{...}", "headers": {"X-A": "b"}, "content_length": 99}]}}

Each request to a path takes the next reply of its list; the last one repeats. The file is
read again on every request; a new "version" starts every list from its beginning. A path
without a route gets 404. Every request is appended to the log file as one JSON line (method,
path, headers, client port) before its reply is sent. The chosen port is printed as "PORT n".
"""

import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"version": None, "served": {}}


def next_reply(script_path, path):
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    with lock:
        if script.get("version") != state["version"]:
            state["version"] = script.get("version")
            state["served"] = {}
        replies = script.get("routes", {}).get(path)
        if not replies:
            return {"status": 404, "body": "no route for " + path}
        n = state["served"].get(path, 0)
        state["served"][path] = n + 1
        return replies[min(n, len(replies) - 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
    disable_nagle_algorithm = True

    def do_GET(self):
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "client_port": self.client_address[1],
        }
        with lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        reply = next_reply(self.server.script_path, self.path)
        body = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(reply.get("content_length", len(body))))
        self.end_headers()
        self.wfile.write(body)
        if "content_length" in reply:
            # A reply that promised more than it sent: end the connection mid-body.
            self.close_connection = True

    def log_message(self, fmt, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script_path = args.script
    server.log_path = args.log
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
