#!/usr/bin/env python3
"""A small HTTPS file server for the update tests.

usage: https_server.py ROOT CERT KEY LOG

Serves the files under ROOT on 127.0.0.1 at a free port, which it prints as
its first line. Every request's path is appended to LOG before it is answered.
A path under /held/ is answered (as the same path without /held) only after a
line arrives on standard input, one line per held request, so a test can keep
a transfer open for as long as it needs. A file FILE with a FILE.then beside
it is answered once: the .then file takes its place before the answer goes
out, so every later request sees the new content. Ends when standard input
closes or on SIGTERM.
"""
import http.server
import os
import ssl
import sys
import threading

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
