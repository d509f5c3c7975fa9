#!/usr/bin/env python3
"""Soak of the real service on the simulated desktop: steady mixed load (screenshots of a
display, a rectangle and a window, a window id that names none, window lists, info and
permission reports, input that goes through the virtual devices and as posted events) for a
fixed time, while the service's resident memory is sampled. Its resident memory must hold
flat: nothing the service or the simulation keeps may grow with the number of requests.

    bench/soak.py [--build-dir DIR] [--minutes M] [--workers N] [--sample S] [--sim-log]

Needs a release build (`cmake --preset release && cmake --build --preset release`). The
agent runs on its fixed address 127.0.0.1:8893 with a temporary HOME, key file and
simulated-desktop root (tests/e2e/agentproc.py), so run it where nothing else uses the port
(e.g. `unshare -n` with the loopback brought up). Without --sim-log the simulation writes no
log file, so the disk does not fill either. Exit status 1 when the growth from the end of
the first minute to the end is more than --limit MiB (default 2)."""

import argparse
import json
import os
import statistics
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from agentproc import Agent, AgentEnv  # noqa: E402

INPUT = json.dumps([
    {"action": "move", "x": 300, "y": 200},
    {"action": "click", "x": 640, "y": 400, "button": "right"},
    {"action": "scroll", "dy": -3, "dx": 1},
    {"action": "type", "text": "soak h\u00e9llo \u20ac", "interval_ms": 1},
    {"action": "hotkey", "keys": ["cmd", "shift", "a"], "interval_ms": 1},
])

# (method, path, body): one round of every worker, in order.
ROUND = [
    ("GET", "/screenshot", None),
    ("GET", "/screenshot?x=100&y=100&width=400&height=300", None),
    ("GET", "/screenshot?window_id=4243", None),
    ("GET", "/screenshot?window_id=999999", None),
    ("GET", "/windows", None),
    ("GET", "/info", None),
    ("GET", "/tcc-status", None),
    ("GET", "/focus-state", None),
    ("POST", "/input", INPUT),
]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def worker(agent, stop, counts, lock):
    conn = agent.connection(timeout=60)
    while not stop.is_set():
        for method, path, body in ROUND:
            try:
                status, _, _ = agent.request(method, path, body=body, conn=conn)
            except OSError:
                conn.close()
                conn = agent.connection(timeout=60)
                status = "error"
            with lock:
                counts[(path, status)] += 1
            if stop.is_set():
                break
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--sample", type=float, default=10, help="seconds between samples")
    parser.add_argument("--limit", type=float, default=2, help="allowed growth in MiB")
    parser.add_argument("--sim-log", action="store_true", help="keep VORLANE_SIM_LOG on")
    args = parser.parse_args()

    os.environ["VORLANE_AGENT_BIN"] = os.path.abspath(
        os.path.join(args.build_dir, "vorlane-agent"))
    env = AgentEnv()
    environ = env.env(**({} if args.sim_log else {"VORLANE_SIM_LOG": None}))
    agent = Agent(env, environ=environ).start()
    try:
        pid = agent.proc.pid
        stop = threading.Event()
        counts = Counter()
        lock = threading.Lock()
        threads = [threading.Thread(target=worker, args=(agent, stop, counts, lock))
                   for _ in range(args.workers)]
        samples = [(0.0, rss_kib(pid))]
        start = time.monotonic()
        for t in threads:
            t.start()
        end = start + args.minutes * 60
        while time.monotonic() < end:
            time.sleep(min(args.sample, max(0.0, end - time.monotonic())))
            now = time.monotonic() - start
            samples.append((now, rss_kib(pid)))
            with lock:
                done = sum(counts.values())
            print(f"{now:7.1f} s  RSS {samples[-1][1] / 1024:7.2f} MiB  requests {done}",
                  flush=True)
        stop.set()
        for t in threads:
            t.join()
        alive = agent.alive()
    finally:
        agent.stop()
        env.cleanup()

    after_warmup = [kib for t, kib in samples if t <= 60][-1]
    last_minute = [kib for t, kib in samples if t >= samples[-1][0] - 60]
    final = samples[-1][1]
    growth = (final - after_warmup) / 1024
    # Least-squares slope over the samples after the first minute, in MiB per minute.
    tail = [(t, kib) for t, kib in samples if t >= 60]
    slope = 0.0
    if len(tail) > 2:
        mt = statistics.fmean(t for t, _ in tail)
        mk = statistics.fmean(k for _, k in tail)
        den = sum((t - mt) ** 2 for t, _ in tail)
        slope = sum((t - mt) * (k - mk) for t, k in tail) / den * 60 / 1024 if den else 0.0
    print()
    print("requests by route and status:")
    for (path, status), n in sorted(counts.items(), key=lambda kv: str(kv[0])):
        print(f"  {path:52} {status}: {n}")
    print(f"total {sum(counts.values())} requests in {samples[-1][0]:.0f} s, "
          f"{args.workers} workers; service alive at the end: {alive}")
    print(f"RSS at start {samples[0][1] / 1024:.2f} MiB, after 1 min {after_warmup / 1024:.2f} "
          f"MiB, peak {max(k for _, k in samples) / 1024:.2f} MiB, last-minute range "
          f"{min(last_minute) / 1024:.2f}-{max(last_minute) / 1024:.2f} MiB, "
          f"end {final / 1024:.2f} MiB")
    print(f"growth after the first minute {growth:+.2f} MiB; slope {slope:+.3f} MiB/min "
          f"(limit {args.limit} MiB)")
    return 0 if alive and growth <= args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
