#!/usr/bin/env python3
"""Several nodes through Redis: relay between two nodes beside relay on one
node (same run, alternating, each repeat on fresh processes), registrations
per second of a three-node realm beside one node, and GET /peers on a
three-node realm holding 20,000 clients. Redis (Debian's redis-server) is
started here on a free loopback port without persistence.

Usage: bench/cluster.py [--build-dir build/bench] [--repeats 3] [--update-readme]
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the suite's helpers: processes, pinning, the load generator)
from run import log, med, free_port, stop_process, pinned, raise_fd_limit  # noqa: E402

README = run.README
START = "<!-- cluster:start -->"
END = "<!-- cluster:end -->"


def start_redis(tmp):
    port = free_port()
    workdir = tempfile.mkdtemp(dir=tmp, prefix="redis-")
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--dir", workdir],
                            stdout=subprocess.PIPE, text=True)
    deadline = time.time() + 10
    while time.time() < deadline:
        line = proc.stdout.readline()
        if "Ready to accept connections" in line:
            return proc, f"redis://127.0.0.1:{port}"
    stop_process(proc)
    raise RuntimeError("redis-server did not start")


class ClusterBench:
    def __init__(self, args):
        self.bench = run.Bench(args)
        self.repeats = args.repeats
        self.results = {}

    def nodes(self, url, count, extra=None):
        env = {"PEER_CLUSTER": url}
        env.update(extra or {})
        return [self.bench.start_vantri(env) for _ in range(count)]

    # The relay under full load gives msgs/s; its latency is mostly the time
    # a message waits behind the others in flight (with 256 in flight, 256 /
    # msgs/s), so the cost of the extra hop is measured again with few
    # messages in flight, where a message barely waits.
    RELAY_PROFILES = {"load": ("64", "4"), "light": ("8", "1")}

    def relay(self):
        runs = {(profile, kind): [] for profile in self.RELAY_PROFILES for kind in ("same", "cross")}
        for rep in range(self.repeats):
            for profile, (pairs, window) in self.RELAY_PROFILES.items():
                for kind in ("same", "cross"):
                    redis, url = start_redis(self.bench.tmp)
                    nodes = self.nodes(url, 2)
                    try:
                        extra = ["--pairs", pairs, "--window", window, "--warmup", "1",
                                 "--duration", "4", "--sources", "127.0.0.2-127.0.0.9"]
                        if kind == "cross":
                            extra += ["--b-port", str(nodes[1].port)]
                        r = self.bench.run_loadgen("relay", nodes[0], extra, timeout=120)
                    finally:
                        for n in nodes:
                            n.stop()
                        stop_process(redis)
                    runs[(profile, kind)].append(r)
                    log(f"relay {pairs} pairs x {window} {kind}-node #{rep + 1}: "
                        f"{r['msgs_per_s']:.0f} msg/s, p50 {r['lat_p50_us']:.0f} us, "
                        f"p99 {r['lat_p99_us']:.0f} us, errors {run.relay_errors(r)}")
        self.results["relay"] = runs

    def registrations(self):
        runs = {"one": [], "three": []}
        for rep in range(self.repeats):
            for kind in ("one", "three"):
                redis, url = start_redis(self.bench.tmp)
                nodes = self.nodes(url, 1 if kind == "one" else 3)
                try:
                    procs = []
                    for i, node in enumerate(nodes):
                        argv = [self.bench.loadgen, "registrations", "--port", str(node.port),
                                "--concurrency", "32", "--warmup", "1", "--duration", "4",
                                "--sources", f"127.0.0.{2 + 3 * i}-127.0.0.{4 + 3 * i}"]
                        procs.append(subprocess.Popen(pinned(self.bench.client_core, argv),
                                                      stdout=subprocess.PIPE, text=True,
                                                      preexec_fn=raise_fd_limit))
                    total, failures = 0.0, 0
                    for p in procs:
                        out, _ = p.communicate(timeout=120)
                        line = [l for l in out.splitlines() if l.startswith("{")][-1]
                        r = json.loads(line)
                        total += r["per_s"]
                        failures += r["failures"]
                finally:
                    for n in nodes:
                        n.stop()
                    stop_process(redis)
                runs[kind].append({"per_s": total, "failures": failures})
                log(f"registrations {kind} node(s) #{rep + 1}: {total:.0f}/s, failures {failures}")
        self.results["registrations"] = runs

    def peers(self, count=20000):
        redis, url = start_redis(self.bench.tmp)
        nodes = self.nodes(url, 3, {"PEER_CONCURRENTLIMIT": str(count),
                                    "PEER_ALIVETIMEOUT": "60000"})
        procs = []
        try:
            per_proc = 5000
            for j in range((count + per_proc - 1) // per_proc):
                node = nodes[j % 3]
                argv = [self.bench.loadgen, "idle", "--port", str(node.port), "--count",
                        str(min(per_proc, count - j * per_proc)), "--hold", "300",
                        "--id-prefix", f"p{j}x", "--sources", f"127.0.0.{10 + j}",
                        "--connect-concurrency", "100"]
                procs.append(subprocess.Popen(pinned(self.bench.client_core, argv),
                                              stdout=subprocess.PIPE, text=True,
                                              preexec_fn=raise_fd_limit))
            ready, t0 = {}, time.time()
            while len(ready) < len(procs) and time.time() - t0 < 240:
                streams = [p.stdout for p in procs if p.stdout not in ready]
                readable, _, _ = select.select(streams, [], [], 1)
                for s in readable:
                    line = s.readline()
                    if line.startswith("READY") or not line:
                        ready[s] = line
            time.sleep(2)
            r = self.bench.run_loadgen("peers", nodes[1], ["--count", "20"], timeout=120)
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
            for p in procs:
                try:
                    p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
            for n in nodes:
                n.stop()
            stop_process(redis)
        log(f"peers over 3 nodes: {r['ids']} ids, p50 {r['p50_ms']:.1f} ms, max {r['max_ms']:.1f} ms")
        self.results["peers"] = r

    def table(self):
        rel, reg, peers = self.results["relay"], self.results["registrations"], self.results["peers"]
        def figure(profile, kind, key):
            return med([r[key] for r in rel[(profile, kind)]])

        same_mps = figure("load", "same", "msgs_per_s")
        cross_mps = figure("load", "cross", "msgs_per_s")
        same_p99 = figure("load", "same", "lat_p99_us")
        cross_p99 = figure("load", "cross", "lat_p99_us")
        light_same_p99 = figure("light", "same", "lat_p99_us")
        light_cross_p99 = figure("light", "cross", "lat_p99_us")
        one = med([r["per_s"] for r in reg["one"]])
        three = med([r["per_s"] for r in reg["three"]])
        load = os.getloadavg()
        lines = [
            f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} by `bench/cluster.py`"
            f" ({self.repeats} repeats, medians; load average before the run "
            f"{self.load_before[0]:.1f}, after {load[0]:.1f}; the machine was shared).",
            "",
            "| figure | value | target |",
            "|---|---|---|",
            f"| relay msgs/s, 64 pairs × 4 in flight, both ends on one node | {same_mps:,.0f} | |",
            f"| relay msgs/s, the same with A on node 1 and B on node 2 | {cross_mps:,.0f} "
            f"({cross_mps / same_mps:.2f} ×) | ≥ 0.5 × |",
            f"| p99 one-way latency in those runs, one node / two nodes | {same_p99 / 1000:.2f} ms / "
            f"{cross_p99 / 1000:.2f} ms ({(cross_p99 - same_p99) / 1000:+.2f} ms) | |",
            f"| p99 one-way latency, 8 pairs × 1 in flight, one node / two nodes | "
            f"{light_same_p99 / 1000:.2f} ms / {light_cross_p99 / 1000:.2f} ms "
            f"({(light_cross_p99 - light_same_p99) / 1000:+.2f} ms) | ≤ +2 ms |",
            f"| registrations/s, one node of a realm | {one:,.0f} | |",
            f"| registrations/s, three nodes at once (sum) | {three:,.0f} | |",
            f"| GET /peers on node 2 of 3 holding {peers['ids']:,} clients, p50 / max of 20 | "
            f"{peers['p50_ms']:.1f} ms / {peers['max_ms']:.1f} ms | < 50 ms |",
        ]
        return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(run.ROOT, "build", "bench"))
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--update-readme", action="store_true")
    args = p.parse_args()
    args.quick = False
    b = ClusterBench(args)
    b.load_before = os.getloadavg()
    try:
        b.relay()
        b.registrations()
        b.peers()
    finally:
        b.bench.cleanup()
    table = b.table()
    print(table)
    if args.update_readme:
        with open(README) as f:
            text = f.read()
        if START in text:
            text = text[:text.index(START) + len(START)] + "\n" + table + "\n" + text[text.index(END):]
        else:
            text += f"\n## Several nodes (Redis)\n\n{START}\n{table}\n{END}\n"
        with open(README, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
