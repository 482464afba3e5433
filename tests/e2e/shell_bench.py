#!/usr/bin/env python3
"""Benchmark, not a test: the app's start-up against its floor and against `true`.

The floor is an empty program linked with the same shared libraries as the app
(read from the app's own dynamic section), built here with the system's c++:
loading those libraries is a cost the app cannot avoid, so the app's own start-up
is what it takes beyond the floor. The three run in turn, round after round, so
that a machine whose speed drifts moves all three alike.

Figures: start to a ready main window (the automation socket lists "main") beside
the floor's and `true`'s whole run; resident memory once ready, and of it the
private dirty pages (what this process alone costs the machine; the rest is
shared library pages); wake-ups (context switches of every thread) while idle for
5 seconds; and the round trip of an invoke through the socket.

usage: shell_bench.py <app-binary> [runs]
"""
import ctypes
import json
import os
import select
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


class DirectoryWatch:
    """Wakes whoever waits when a name appears in a directory (inotify).

    Waiting for the app's socket must not take the processor from the app being
    timed: a loop that tries to connect every half millisecond slowed the app's
    start by a millisecond and more on this machine, which the floor, timed
    with a plain wait, never pays. Made before the app starts, so that no
    arrival is missed."""

    IN_MOVED_TO, IN_CREATE, IN_NONBLOCK, IN_CLOEXEC = 0x80, 0x100, 0o4000, 0o2000000

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_CREATE | self.IN_MOVED_TO) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "inotify_add_watch")

    def wait(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            os.read(self.fd, 65536)

    def close(self):
        os.close(self.fd)


class Client:
    def __init__(self, path, deadline, watch=None):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline:
                    raise
                if watch:
                    watch.wait(min(0.1, max(0.0, deadline - time.monotonic())))
                else:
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


def memory_kib(pid):
    """Resident and private dirty KiB of the whole process."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Private_Dirty"):
                out[key] = int(rest.split()[0])
    return out.get("Rss", 0), out.get("Private_Dirty", 0)


def build_floor(binary, directory):
    """An empty program that needs exactly the shared libraries the app needs."""
    dynamic = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    needed = [line.split("[", 1)[1].split("]", 1)[0] for line in dynamic.splitlines() if "(NEEDED)" in line]
    source = os.path.join(directory, "floor.cpp")
    floor = os.path.join(directory, "floor")
    with open(source, "w") as f:
        f.write("int main() { return 0; }\n")
    subprocess.run(["c++", "-O2", source, "-o", floor, "-Wl,--no-as-needed"] + [f"-l:{n}" for n in needed],
                   check=True)
    return floor, needed


def timed_run(command):
    start = time.monotonic()
    subprocess.run(command, check=True)
    return time.monotonic() - start


def one_run(binary, idle=False):
    root = tempfile.mkdtemp(prefix="ostrel-bench-")
    sock = os.path.join(root, "auto.sock")
    # The app's directories are made before the clock starts: the floor has none.
    env = environment(root, sock)
    watch = DirectoryWatch(root)
    try:
        start = time.monotonic()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client = Client(sock, start + 10, watch)
        while not any(w.get("label") == "main" for w in client.request({"op": "windows"})["ok"]):
            pass
        ready = time.monotonic() - start
        rss, private = memory_kib(proc.pid)
        out = {"ready": ready, "rss": rss, "private": private}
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
        watch.close()
        shutil.rmtree(root, ignore_errors=True)


def write_back(path):
    """A binary written moments ago (just linked) still has dirty pages in the
    page cache, and smaps counts them as the private dirty pages of the process
    that maps them until they are written back: write them now."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    app = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    write_back(app)
    work = tempfile.mkdtemp(prefix="ostrel-bench-floor-")
    try:
        floor, needed = build_floor(app, work)
        times = {"true": [], "floor": [], "app": []}
        results = []
        for _ in range(runs):
            times["true"].append(timed_run(["true"]))
            times["floor"].append(timed_run([floor]))
            result = one_run(app)
            times["app"].append(result["ready"])
            results.append(result)
        idle = one_run(app, idle=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ms = {name: statistics.median(t) * 1e3 for name, t in times.items()}
    print(f"floor: an empty program needing the app's {len(needed)} shared libraries")
    print(f"true: median {ms['true']:.2f} ms; floor: median {ms['floor']:.2f} ms; "
          f"app ready: median {ms['app']:.2f} ms ({ms['app'] / ms['floor']:.2f}x the floor)")
    print(f"app memory once ready: rss {statistics.median(r['rss'] for r in results)} KiB, "
          f"private dirty {statistics.median(r['private'] for r in results)} KiB")
    print(f"app idle: context switches in 5 s {idle['idle_switches']}; "
          f"invoke round trip {idle['invoke_us']:.0f} us")


if __name__ == "__main__":
    main()
