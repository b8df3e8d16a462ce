#!/usr/bin/env python3
"""A fake HTTP server for tests: a route table with canned replies.

    fake_http_server.py [--routes FILE] [--host ADDR] [--port N]
                        [--tls-cert FILE --tls-key FILE] [--log FILE]

Serves on 127.0.0.1 (or ADDR) at a port the kernel picks (or N), prints
"PORT <n>" on the first line of standard output, and runs until standard
input closes (so it ends with the test that started it) or it is killed.
With a certificate and key it speaks HTTPS. With --log every request other
than the control paths is appended to FILE as one JSON line when it arrives.

A route answers one path (without the query), any method:
    {"status": 200,            HTTP status, 200 by default
     "json": <value>,          a JSON reply, or
     "text": "<body>",         a reply sent as it is (need not be JSON)
     "delay": 0.5,             seconds to wait before replying
     "chunks": 4,              the body sent in this many chunks (chunked
                               transfer encoding), a short pause between them
     "close": true,            the connection closed without any reply
     "sequence": [route, ...]} replies taken one per request; the last repeats
Paths without a route get 404 with a JSON body.

Control paths, for the test:
    POST /_fake/routes    {path: route, ...}, added to (or replacing in) the table
    POST /_fake/clear     forgets the requests seen so far
    GET  /_fake/requests  [{"method", "path", "query", "headers", "body"}, ...]
                          of every other request, in order; "body" as text

Other programs build on it: subclass FakeHttpServer and override handle().
"""

import argparse
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    # A client that refuses the certificate, or gives up, is no error of ours.
    def handle_error(self, request, client_address):
        pass


class FakeHttpServer:
    def __init__(self, routes=None, host="127.0.0.1", port=0, tls=None, log=None):
        self.lock = threading.Lock()
        self.routes = dict(routes or {})
        self.requests = []
        self.log = log
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server._serve(self, "GET")

            def do_POST(self):
                server._serve(self, "POST")

            def do_PUT(self):
                server._serve(self, "PUT")

            def do_DELETE(self):
                server._serve(self, "DELETE")

        self.httpd = QuietServer((host, port), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls[0], tls[1])
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]

    # Subclasses answer their own paths here: return (status, body bytes,
    # content type), or None to fall back to the route table.
    def handle(self, method, path, query, body):
        return None

    def _serve(self, request, method):
        url = urllib.parse.urlsplit(request.path)
        length = int(request.headers.get("Content-Length") or 0)
        body = request.rfile.read(length) if length else b""
        path = url.path
        if path.startswith("/_fake/"):
            reply = self._control(method, path, body)
        else:
            seen = {"method": method, "path": path, "query": url.query,
                    "headers": {k: v for k, v in request.headers.items()},
                    "body": body.decode("utf-8", "replace")}
            with self.lock:
                self.requests.append(seen)
                if self.log:
                    with open(self.log, "a") as f:
                        f.write(json.dumps(seen) + "\n")
                route = self._take_route(path)
            if route is not None and route.get("close"):
                request.close_connection = True
                return
            if route is not None:
                if route.get("chunks"):
                    self._send_chunked(request, route)
                    return
                reply = self._reply_of(route)
            else:
                reply = self.handle(method, path, url.query, body)
                if reply is None:
                    reply = (404, json.dumps({"error": "no route for " + path}).encode(), "application/json")
        status, payload, content_type = reply
        try:
            request.send_response(status)
            request.send_header("Content-Type", content_type)
            request.send_header("Content-Length", str(len(payload)))
            request.end_headers()
            request.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting

    def _send_chunked(self, request, route):
        status, payload, content_type = self._reply_of(route)
        n = max(1, int(route["chunks"]))
        size = (len(payload) + n - 1) // n or 1
        try:
            request.send_response(status)
            request.send_header("Content-Type", content_type)
            request.send_header("Transfer-Encoding", "chunked")
            request.end_headers()
            for at in range(0, len(payload), size):
                piece = payload[at:at + size]
                request.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                request.wfile.flush()
                time.sleep(0.01)
            request.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _take_route(self, path):
        route = self.routes.get(path)
        if route is None:
            return None
        sequence = route.get("sequence")
        if sequence:
            step = sequence[0]
            if len(sequence) > 1:
                route["sequence"] = sequence[1:]
            return step
        return route

    def _reply_of(self, route):
        if route.get("delay"):
            time.sleep(route["delay"])
        status = route.get("status", 200)
        if "text" in route:
            return status, route["text"].encode("utf-8"), "text/plain"
        return status, json.dumps(route.get("json", {})).encode("utf-8"), "application/json"

    def _control(self, method, path, body):
        ok = (200, b"{}", "application/json")
        if path == "/_fake/routes" and method == "POST":
            with self.lock:
                self.routes.update(json.loads(body or b"{}"))
            return ok
        if path == "/_fake/clear" and method == "POST":
            with self.lock:
                self.requests = []
            return ok
        if path == "/_fake/requests":
            with self.lock:
                return 200, json.dumps(self.requests).encode("utf-8"), "application/json"
        return self.control(method, path, body)

    # Subclasses add control paths here.
    def control(self, method, path, body):
        return 404, b"{}", "application/json"

    def serve(self):
        print("PORT %d" % self.port, flush=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        # Ends with the process that started it: its end of our standard
        # input closes.
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--routes", help="JSON file of {path: route}")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--tls-cert", help="certificate (PEM) for HTTPS")
    parser.add_argument("--tls-key", help="private key (PEM) for HTTPS")
    parser.add_argument("--log", help="file that gets one JSON line per request")
    args = parser.parse_args()
    routes = {}
    if args.routes:
        with open(args.routes) as f:
            routes = json.load(f)
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    FakeHttpServer(routes, args.host, args.port, tls, args.log).serve()


if __name__ == "__main__":
    main()
