#!/usr/bin/env python3
"""Benchmark, not a test: the app on its shell against the app on the headless
runtime and against `true`.

Figures: start to a ready main window (the automation socket lists "main"),
resident memory once ready, wake-ups (context switches of every thread) while
idle for 5 seconds, and the round trip of an invoke through the socket.

usage: shell_bench.py <shell-binary> <headless-binary> [runs]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def environment(root, sock):
    env = {k: v for k, v in os.environ.items()
           if k not in ("HOME", "PATH", "OSTREL_AUTOMATION") and not k.startswith("XDG_")}
    for d in ("home", "data", "config", "runtime", "bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "runtime"), 0o700)
    env.update(HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
               XDG_RUNTIME_DIR=f"{root}/runtime", PATH=f"{root}/bin:/usr/bin:/bin", OSTREL_AUTOMATION=sock,
               https_proxy="http://127.0.0.1:9", no_proxy="127.0.0.1,localhost")
    return env


class Client:
    def __init__(self, path, deadline):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.0005)
        self.buf = b""
        self.next = 1

    def request(self, message):
        message = dict(message, id=self.next)
        self.next += 1
        self.s.sendall((json.dumps(message) + "\n").encode())
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                answer = json.loads(line)
                if answer.get("id") == message["id"]:
                    return answer
            self.buf += self.s.recv(65536)


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def one_run(binary, idle=False):
    root = tempfile.mkdtemp(prefix="ostrel-bench-")
    sock = os.path.join(root, "auto.sock")
    try:
        start = time.monotonic()
        proc = subprocess.Popen([binary], env=environment(root, sock), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        client = Client(sock, start + 10)
        while not any(w.get("label") == "main" for w in client.request({"op": "windows"})["ok"]):
            pass
        ready = time.monotonic() - start
        out = {"ready": ready, "rss": rss_kib(proc.pid)}
        if idle:
            time.sleep(1)  # let start-up work (the update check) settle
            before = switches(proc.pid)
            time.sleep(5)
            out["idle_switches"] = switches(proc.pid) - before
            t = time.monotonic()
            n = 200
            for _ in range(n):
                client.request({"op": "invoke", "window": "main", "url": "local://localhost/index.html",
                                "cmd": "executor_status", "args": {}})
            out["invoke_us"] = (time.monotonic() - t) / n * 1e6
        client.request({"op": "exit", "code": 0})
        proc.wait(timeout=10)
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    shell, headless = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    t = []
    for _ in range(runs):
        s = time.monotonic()
        subprocess.run(["true"], check=True)
        t.append(time.monotonic() - s)
    print(f"true: median {statistics.median(t) * 1e3:.2f} ms")
    for name, binary in (("headless", headless), ("shell", shell)):
        results = [one_run(binary) for _ in range(runs)]
        idle = one_run(binary, idle=True)
        print(f"{name}: ready median {statistics.median(r['ready'] for r in results) * 1e3:.2f} ms, "
              f"rss {statistics.median(r['rss'] for r in results)} KiB, "
              f"context switches in 5 s idle {idle['idle_switches']}, invoke round trip {idle['invoke_us']:.0f} us")


if __name__ == "__main__":
    main()
