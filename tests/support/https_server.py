#!/usr/bin/env python3
"""A small HTTPS file server for tests.

usage: https_server.py ROOT CERT KEY LOG

Serves the files under ROOT on 127.0.0.1 at a free port, which it prints as
its first line. Every request's path is appended to LOG before it is answered.
A path under /held/ is answered (as the same path without /held) only after a
line arrives on standard input, one line per held request, so a test can keep
a transfer open for as long as it needs. A file FILE with a FILE.then beside
it is answered once: the .then file takes its place before the answer goes
out, so every later request sees the new content. Ends when standard input
closes or on SIGTERM.

Peers that misbehave, as the same path behind a prefix:
  /trickle/PATH  the file with its whole length announced, one byte every
                 quarter of a second;
  /stall/PATH    the length and the first half of the file, then nothing
                 more, the connection held until the client leaves;
  /to-http/PATH  a redirect to PATH on plain http.
"""
import http.server
import os
import ssl
import sys
import threading
import time

root, cert, key, log = sys.argv[1:5]
gate = threading.Semaphore(0)
log_lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log, "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/held/"):
            gate.acquire()
            self.path = self.path[len("/held"):]
        for prefix, misbehave in (("/trickle/", self.trickle), ("/stall/", self.stall), ("/to-http/", self.to_http)):
            if self.path.startswith(prefix):
                try:
                    misbehave(self.path[len(prefix) - 1:])
                except (OSError, ssl.SSLError):
                    pass  # the client gave up, as it should
                return
        local = os.path.join(root, self.path.lstrip("/"))
        with log_lock:
            if os.path.isfile(local) and os.path.isfile(local + ".then"):
                with open(local, "rb") as f:
                    body = f.read()
                os.replace(local + ".then", local)
            else:
                body = None
        if body is None:
            super().do_GET()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def start_file(self, path):
        with open(os.path.join(root, path.lstrip("/")), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        return body

    def trickle(self, path):
        for byte in self.start_file(path):
            self.wfile.write(bytes([byte]))
            self.wfile.flush()
            time.sleep(0.25)

    def stall(self, path):
        body = self.start_file(path)
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        self.connection.settimeout(120)
        self.rfile.read(1)  # until the client closes

    def to_http(self, path):
        self.send_response(302)
        self.send_header("Location", "http://127.0.0.1:%d%s" % (self.server.server_address[1], path))
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)


def release_on_input():
    for _ in sys.stdin:
        gate.release()
    os._exit(0)


threading.Thread(target=release_on_input, daemon=True).start()
server.serve_forever()
