#!/usr/bin/env python3
"""Runs the benchmark suite: vantri against the reference forwarder (relay,
registrations, idle connections), vantri over TLS against vantri over plain
WebSocket (relay_tls), vantri alone (queue and expiry) and vantri against
nginx (static files). Everything runs on loopback, bounded in count and
time. The servers take one core, the load generators the other (taskset).
Compared servers run in turn, A B A B, each repeat on a fresh process; the
table gives medians, the spread (min-max) and the ratios of the medians.

Usage: bench/run.py [--build-dir build/bench] [--quick] [--only relay,static]
                    [--repeats N] [--update-readme]
BENCH_QUICK=1 in the environment is the same as --quick (a smoke run).
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(ROOT, "bench")
README = os.path.join(BENCH_DIR, "README.md")
RESULTS_START = "<!-- results:start -->"
RESULTS_END = "<!-- results:end -->"


def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Processes


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pinned(core, argv):
    return (["taskset", "-c", core] if core is not None else []) + argv


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def tree_cpu_seconds(pid):
    """CPU seconds of a process and its descendants (nginx's worker)."""
    total = cpu_seconds(pid)
    if total is None:
        return None
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                for child in f.read().split():
                    total += tree_cpu_seconds(int(child)) or 0
    except OSError:
        pass
    return total


SOCKET_SLABS = ("TCP", "sock_inode_cache", "filp", "dentry", "eventpoll_epi", "eventpoll_pwq")


def kernel_socket_kib():
    """Kernel memory held for sockets: the slab objects each TCP socket needs
    (socket, inode, file, dentry, epoll entry) plus the TCP buffer pages. The
    client and the server ends share this kernel, so both are counted."""
    total = 0
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in SOCKET_SLABS:
                    total += int(parts[1]) * int(parts[3])
    except (OSError, ValueError, IndexError):
        return None
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()
                total += int(parts[parts.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    return total / 1024


def stop_process(proc, timeout=10):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(5)


class Server:
    """A server under test: started fresh for each measurement."""

    def __init__(self, name, proc, port, workdir):
        self.name, self.proc, self.port, self.workdir = name, proc, port, workdir

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        # A server that is gone before we stop it crashed under the load.
        died = self.proc.poll()
        stop_process(self.proc)
        if died is not None:
            tail = ""
            if self.workdir and os.path.exists(os.path.join(self.workdir, "stderr.log")):
                with open(os.path.join(self.workdir, "stderr.log")) as f:
                    tail = f.read()[-400:]
            raise RuntimeError(f"{self.name} exited during the run with status {died} {tail}")


class Bench:
    def __init__(self, args):
        self.args = args
        build = os.path.abspath(args.build_dir)
        self.vantri = os.path.join(build, "src", "vantri")
        self.loadgen = os.path.join(build, "bench", "loadgen")
        self.forwarder = os.path.join(build, "bench", "reference-forwarder")
        for path in (self.vantri, self.loadgen, self.forwarder):
            if not os.access(path, os.X_OK):
                sys.exit(f"missing {path}: build the bench targets first (make bench)")
        cores = sorted(os.sched_getaffinity(0))
        self.server_core = str(cores[0]) if len(cores) > 1 else None
        self.client_core = str(cores[1]) if len(cores) > 1 else None
        self.tmp = tempfile.mkdtemp(prefix="vantri-bench-")
        # nginx's worker may run as an unprivileged user and must read the copy.
        os.chmod(self.tmp, 0o755)
        self.quick = args.quick
        self.repeats = args.repeats or (1 if self.quick else 3)
        self.results = {}

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- servers ------------------------------------------------------------

    def start_vantri(self, env_extra=None, tries=3):
        for _ in range(tries):
            port = free_port()
            workdir = tempfile.mkdtemp(dir=self.tmp, prefix="vantri-")
            env = dict(os.environ)
            for k in list(env):
                if k.startswith("PEER_"):
                    del env[k]
            env.update({"PEER_HOST": "127.0.0.1", "PEER_PORT": str(port)})
            env.update(env_extra or {})
            err = open(os.path.join(workdir, "stderr.log"), "w+")
            out = open(os.path.join(workdir, "stdout.log"), "w")
            proc = subprocess.Popen(pinned(self.server_core, [self.vantri]), cwd=workdir,
                                    env=env, stdout=out, stderr=err, preexec_fn=raise_fd_limit)
            deadline = time.time() + 15
            while time.time() < deadline and proc.poll() is None:
                err.seek(0)
                if "Server started listening(" in err.read():
                    return Server("vantri", proc, port, workdir)
                time.sleep(0.05)
            stop_process(proc)
            log("vantri did not start; stderr:", open(err.name).read()[-500:])
        raise RuntimeError("vantri failed to start")

    def start_forwarder(self):
        proc = subprocess.Popen(pinned(self.server_core, [self.forwarder, "--port", "0"]),
                                stdout=subprocess.PIPE, text=True, preexec_fn=raise_fd_limit)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        line = proc.stdout.readline() if ready else ""
        m = re.search(r":(\d+)$", line.strip())
        if not m:
            stop_process(proc)
            raise RuntimeError(f"reference forwarder did not start: {line!r}")
        return Server("reference", proc, int(m.group(1)), None)

    def start_nginx(self, root):
        port = free_port()
        prefix = tempfile.mkdtemp(dir=self.tmp, prefix="nginx-")
        with open(os.path.join(BENCH_DIR, "nginx.conf.in")) as f:
            conf = f.read().replace("@PORT@", str(port)).replace("@ROOT@", root)
            conf = conf.replace("@PREFIX@", prefix)
        conf_path = os.path.join(prefix, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        proc = subprocess.Popen(pinned(self.server_core, [nginx, "-p", prefix, "-c", conf_path,
                                                          "-e", os.path.join(prefix, "error.log")]),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline and proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    # The master answers once its one worker is up.
                    return Server("nginx", proc, port, prefix)
            except OSError:
                time.sleep(0.05)
        stop_process(proc)
        raise RuntimeError("nginx failed to start: " + proc.stderr.read().decode()[-500:])

    # -- load generator -------------------------------------------------------

    def run_loadgen(self, scenario, server, extra, timeout):
        argv = [self.loadgen, scenario, "--port", str(server.port), "--server-pid",
                str(server.pid)] + extra
        if server.name == "reference":
            argv.append("--forwarder")
        res = subprocess.run(pinned(self.client_core, argv), capture_output=True, text=True,
                             timeout=timeout, preexec_fn=raise_fd_limit)
        lines = [l for l in res.stdout.splitlines() if l.startswith("{")]
        if not lines:
            raise RuntimeError(f"loadgen {scenario} gave no result (exit {res.returncode}): "
                               f"{res.stderr[-500:]}")
        return json.loads(lines[-1])

    # -- scenarios ------------------------------------------------------------

    def relay(self):
        pairs_list = [1, 64] if self.quick else [1, 64, 1024]
        window = {1: 16, 64: 4, 1024: 1}
        duration = 2 if self.quick else 4
        out = {}
        for pairs in pairs_list:
            runs = {"vantri": [], "reference": []}
            for rep in range(self.repeats):
                for name in ("vantri", "reference"):
                    server = self.start_vantri() if name == "vantri" else self.start_forwarder()
                    try:
                        r = self.run_loadgen("relay", server, [
                            "--pairs", str(pairs), "--window", str(window.get(pairs, 1)),
                            "--warmup", "1", "--duration", str(duration),
                            "--sources", "127.0.0.2-127.0.0.9"], timeout=120)
                    finally:
                        server.stop()
                    runs[name].append(r)
                    log(f"relay P={pairs} {name} #{rep + 1}: {r['msgs_per_s']:.0f} msg/s, "
                        f"p99 {r['lat_p99_us']:.0f} us, loadgen cpu {r['loadgen_cpu_pct']:.0f}%, "
                        f"server cpu {r.get('server_cpu_pct', 0):.0f}%, "
                        f"errors {relay_errors(r)}")
            out[pairs] = runs
        self.results["relay"] = out

    def tls_files(self):
        """A throwaway self-signed certificate for 127.0.0.1 and its key."""
        cert, key = os.path.join(self.tmp, "bench.crt"), os.path.join(self.tmp, "bench.key")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                            "-subj", "/CN=vantri bench", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
        return cert, key

    def relay_tls(self):
        """The relay over WSS beside the same relay over plain WebSocket."""
        pairs_list = [1, 64] if self.quick else [1, 64, 1024]
        window = {1: 16, 64: 4, 1024: 1}
        duration = 2 if self.quick else 4
        cert, key = self.tls_files()
        out = {}
        for pairs in pairs_list:
            runs = {"tls": [], "plain": []}
            for rep in range(self.repeats):
                for name in ("tls", "plain"):
                    tls = name == "tls"
                    server = self.start_vantri({"PEER_TLSCERT": cert, "PEER_TLSKEY": key}
                                               if tls else None)
                    try:
                        r = self.run_loadgen("relay", server, [
                            "--pairs", str(pairs), "--window", str(window.get(pairs, 1)),
                            "--warmup", "1", "--duration", str(duration),
                            "--sources", "127.0.0.2-127.0.0.9"] + (["--tls"] if tls else []),
                            timeout=120)
                    finally:
                        server.stop()
                    runs[name].append(r)
                    log(f"relay P={pairs} vantri {name} #{rep + 1}: {r['msgs_per_s']:.0f} msg/s, "
                        f"p99 {r['lat_p99_us']:.0f} us, loadgen cpu {r['loadgen_cpu_pct']:.0f}%, "
                        f"server cpu {r.get('server_cpu_pct', 0):.0f}%, "
                        f"errors {relay_errors(r)}")
            out[pairs] = runs
        self.results["relay_tls"] = out

    def registrations(self):
        duration = 2 if self.quick else 4
        runs = {"vantri": [], "reference": []}
        for rep in range(self.repeats):
            for name in ("vantri", "reference"):
                server = self.start_vantri() if name == "vantri" else self.start_forwarder()
                try:
                    r = self.run_loadgen("registrations", server, [
                        "--concurrency", "32", "--warmup", "1", "--duration", str(duration),
                        "--sources", "127.0.0.2-127.0.0.9"], timeout=120)
                finally:
                    server.stop()
                runs[name].append(r)
                log(f"registrations {name} #{rep + 1}: {r['per_s']:.0f}/s, "
                    f"p99 open {r['open_p99_us']:.0f} us, failures {r['failures']}, "
                    f"loadgen cpu {r['loadgen_cpu_pct']:.0f}%")
        self.results["registrations"] = runs

    def idle_once(self, name, count, hold):
        # A client that heartbeats every 5 s outlives this; one whose heartbeats
        # are not handled is dropped by the liveness sweep within the hold.
        alive_ms = 8000
        server = (self.start_vantri({"PEER_CONCURRENTLIMIT": "20000",
                                     "PEER_ALIVETIMEOUT": str(alive_ms)})
                  if name == "vantri" else self.start_forwarder())
        procs = []
        try:
            time.sleep(0.3)
            base_rss = rss_kib(server.pid)
            base_kernel = kernel_socket_kib()
            per_proc = 5000
            nprocs = (count + per_proc - 1) // per_proc
            for j in range(nprocs):
                n = min(per_proc, count - j * per_proc)
                argv = [self.loadgen, "idle", "--port", str(server.port), "--count", str(n),
                        "--hold", "300", "--id-prefix", f"p{j}x", "--sources",
                        f"127.0.0.{10 + j}", "--connect-concurrency", "100"]
                if name == "reference":
                    argv.append("--forwarder")
                procs.append(subprocess.Popen(pinned(self.client_core, argv),
                                              stdout=subprocess.PIPE, text=True,
                                              preexec_fn=raise_fd_limit))
            t0 = time.time()
            ready = {}
            while len(ready) < len(procs) and time.time() - t0 < 180:
                streams = [p.stdout for p in procs if p.stdout not in ready]
                readable, _, _ = select.select(streams, [], [], 1)
                for s in readable:
                    line = s.readline()
                    if line.startswith("READY"):
                        ready[s] = [int(x) for x in line.split()[1:3]]
                    elif not line:
                        ready[s] = [0, -1]
            ramp = time.time() - t0
            opened = sum(v[0] for v in ready.values())
            time.sleep(hold)
            held_rss = rss_kib(server.pid)
            held_kernel = kernel_socket_kib()
            peers = None
            if name == "vantri":
                peers = self.run_loadgen("peers", server, ["--count", "20"], timeout=60)
            results = []
            for p in procs:
                p.send_signal(signal.SIGTERM)
            for p in procs:
                stdout, _ = p.communicate(timeout=60)
                lines = [l for l in stdout.splitlines() if l.startswith("{")]
                results.append(json.loads(lines[-1]) if lines else {})
            procs = []
            time.sleep(2)
            after_rss = rss_kib(server.pid)
        finally:
            for p in procs:
                p.kill()
            server.stop()
        per_conn = (held_rss - base_rss) / count
        r = {
            "count": count, "opened": opened, "ramp_s": ramp,
            "base_rss_kib": base_rss, "held_rss_kib": held_rss, "after_rss_kib": after_rss,
            "kib_per_conn": per_conn,
            "kernel_kib_per_conn": ((held_kernel - base_kernel) / count
                                    if held_kernel is not None and base_kernel is not None
                                    else None),
            "after_over_base": after_rss / base_rss if base_rss else None,
            "closed_by_server": sum(x.get("closed_by_server", 0) for x in results),
            "failed": sum(x.get("failed", 0) for x in results),
            "heartbeats_sent": sum(x.get("heartbeats_sent", 0) for x in results),
        }
        if peers:
            r["peers_p50_ms"] = peers.get("p50_ms")
            r["peers_max_ms"] = peers.get("max_ms")
            r["peers_ids"] = peers.get("ids")
        log(f"idle N={count} {name}: opened {opened} in {ramp:.1f} s, "
            f"{per_conn:.2f} KiB/conn, closed by server {r['closed_by_server']}, "
            f"rss base/held/after {base_rss}/{held_rss}/{after_rss} KiB"
            + (f", peers p50 {r['peers_p50_ms']:.2f} ms ({r['peers_ids']} ids)" if peers else ""))
        return r

    def idle(self):
        counts = [1000] if self.quick else [1000, 5000, 19000]
        hold = 6 if self.quick else 10
        out = {}
        for count in counts:
            runs = {"vantri": [], "reference": []}
            for _ in range(self.repeats):
                for name in ("vantri", "reference"):
                    runs[name].append(self.idle_once(name, count, hold))
            out[count] = runs
        self.results["idle"] = out

    def burst(self):
        count = 2000 if self.quick else 10000
        runs = []
        for rep in range(self.repeats):
            server = self.start_vantri()
            try:
                r = self.run_loadgen("burst", server, ["--count", str(count), "--settle", "3",
                                                       "--timeout", "60"], timeout=120)
            finally:
                server.stop()
            runs.append(r)
            log(f"burst #{rep + 1}: {r['expires']}/{r['sent']} expired, rss base/peak/after "
                f"{r['baseline_kib']}/{r['peak_kib']}/{r['after_kib']} KiB {r['error']}")
        self.results["burst"] = {"count": count, "runs": runs}

    def static(self):
        dist = os.path.join(ROOT, "frontend", "dist")
        if not os.path.isfile(os.path.join(dist, "index.html")):
            log("static: frontend/dist is missing; skipped")
            return
        root = os.path.join(self.tmp, "dist")
        shutil.copytree(dist, root)
        js_dir = os.path.join(root, "static", "js")
        scripts = [f for f in os.listdir(js_dir) if f.endswith(".js")]
        largest = max(scripts, key=lambda f: os.path.getsize(os.path.join(js_dir, f)))
        paths = {"/": os.path.getsize(os.path.join(root, "index.html")),
                 f"/static/js/{largest}": os.path.getsize(os.path.join(js_dir, largest))}
        duration = 2 if self.quick else 4
        out = {}
        for path, size in paths.items():
            runs = {"vantri": [], "nginx": []}
            for rep in range(self.repeats):
                for name in ("vantri", "nginx"):
                    server = self.start_vantri() if name == "vantri" else self.start_nginx(root)
                    try:
                        url = f"http://127.0.0.1:{server.port}{path}"
                        with urllib.request.urlopen(url, timeout=10) as resp:
                            body = resp.read()
                        if len(body) != size:
                            raise RuntimeError(f"{name} served {len(body)} bytes for {path}, "
                                               f"expected {size}")
                        self.wrk(url, 1)  # warm-up
                        r = self.wrk(url, duration, server.pid)
                    finally:
                        server.stop()
                    runs[name].append(r)
                    log(f"static {path} {name} #{rep + 1}: {r['rps']:.0f} req/s, "
                        f"wrk cpu {r['loadgen_cpu_pct']:.0f}%, server cpu "
                        f"{r['server_cpu_pct']:.0f}%")
            out[path] = {"bytes": size, "runs": runs}
        self.results["static"] = out

    def profile(self):
        """Not part of the default set: a flat perf profile of vantri while it
        relays for --profile-pairs pairs, printed as the top symbols."""
        perf = shutil.which("perf")
        if not perf:
            log("profile: perf is not installed; skipped")
            return
        server = self.start_vantri()
        data = os.path.join(self.tmp, "perf.data")
        try:
            # Sampling starts with the traffic (set-up takes about a second) and
            # ends before the load generator stops sending.
            rec = subprocess.Popen([perf, "record", "-F", "999", "-o", data, "-p",
                                    str(server.pid), "--", "sleep", "6"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pairs = self.args.profile_pairs
            r = self.run_loadgen("relay", server, [
                "--pairs", str(pairs), "--window", str(1 if pairs >= 1024 else 4),
                "--warmup", "1", "--duration", "6", "--sources", "127.0.0.2-127.0.0.9"],
                timeout=120)
            rec.wait(30)
        finally:
            server.stop()
        top = []
        for sort, limit in (("dso", "1"), ("dso,symbol", "0.7")):
            rep = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children",
                                  "--sort", sort, "--percent-limit", limit],
                                 capture_output=True, text=True, timeout=120)
            # Template arguments make some names kilobytes long; the head says enough.
            top += [re.sub(r"(\s+-)*\s*$", "", l)[:160] for l in rep.stdout.splitlines()
                    if l.strip() and not l.startswith("#")]
            top.append("")
        top = top[:60]
        self.results["profile"] = {"msgs_per_s": r["msgs_per_s"], "pairs": pairs, "top": top}
        log(f"profile: relay P={pairs} at {r['msgs_per_s']:.0f} msg/s; where the time goes:")
        for line in top:
            print(line, file=sys.stderr)

    def wrk(self, url, seconds, server_pid=None):
        wrk = shutil.which("wrk")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        s0 = tree_cpu_seconds(server_pid) if server_pid else None
        t0 = time.time()
        res = subprocess.run(pinned(self.client_core, [wrk, "-t1", "-c32", f"-d{seconds}s",
                                                       "--latency", url]),
                             capture_output=True, text=True, timeout=seconds + 30)
        wall = time.time() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        s1 = tree_cpu_seconds(server_pid) if server_pid else None
        m = re.search(r"Requests/sec:\s+([\d.]+)", res.stdout)
        if not m:
            raise RuntimeError("wrk gave no result: " + res.stdout[-300:] + res.stderr[-300:])
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", res.stdout)
        socket_errors = re.search(r"Socket errors: (.*)", res.stdout)
        p99 = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", res.stdout)
        scale = {"us": 1e-3, "ms": 1, "s": 1e3}
        used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        return {
            "rps": float(m.group(1)),
            "p99_ms": float(p99.group(1)) * scale[p99.group(2)] if p99 else None,
            "non_2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else "",
            "loadgen_cpu_pct": 100 * used / wall,
            "server_cpu_pct": 100 * (s1 - s0) / wall if s0 is not None and s1 is not None else 0,
        }


# --------------------------------------------------------------------------
# Report


def relay_errors(r):
    return (r.get("clients_failed", 0) + r.get("wrong_kind", 0) + r.get("unexpected", 0)
            + r.get("closed_by_server", 0) + r.get("undrained", 0))


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    m = statistics.median(values)
    if len(values) == 1:
        return fmt(m)
    return f"{fmt(m)} ({fmt(min(values))}–{fmt(max(values))})"


def num(v):
    if v is None:
        return "n/a"
    if isinstance(v, int) or float(v).is_integer():
        return f"{int(v):,}"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def verdict(value, target, higher_is_better):
    if value is None:
        return "n/a"
    ok = value >= target if higher_is_better else value <= target
    return "met" if ok else "**missed**"


def report(bench):
    res = bench.results
    rows = []

    def row(scenario, metric, a_vals, b_vals, target=None, higher=True, fmt=num,
            ratio_override=None):
        a, b = med(a_vals), med(b_vals)
        r = ratio_override if ratio_override is not None else ratio(a, b)
        rows.append([scenario, metric, spread(a_vals, fmt), spread(b_vals, fmt) if b_vals else "—",
                     f"{r:.2f}" if r is not None else "—",
                     (("≥ " if higher else "≤ ") + f"{target}") if target else "—",
                     verdict(r, target, higher) if target else "—"])

    for pairs, runs in res.get("relay", {}).items():
        v, f = runs["vantri"], runs["reference"]
        sc = f"relay P={pairs}"
        row(sc, "messages/s", [x["msgs_per_s"] for x in v], [x["msgs_per_s"] for x in f],
            0.9 if int(pairs) >= 64 else None)
        row(sc, "latency p50 µs", [x["lat_p50_us"] for x in v], [x["lat_p50_us"] for x in f])
        row(sc, "latency p99 µs", [x["lat_p99_us"] for x in v], [x["lat_p99_us"] for x in f],
            1.3 if int(pairs) == 64 else None, higher=False)
        row(sc, "latency p99.9 µs", [x["lat_p999_us"] for x in v], [x["lat_p999_us"] for x in f])
        row(sc, "server CPU µs/message", [x.get("server_cpu_us_per_msg") for x in v],
            [x.get("server_cpu_us_per_msg") for x in f], 1.15 if int(pairs) >= 64 else None,
            higher=False)
        row(sc, "load generator CPU %", [x["loadgen_cpu_pct"] for x in v],
            [x["loadgen_cpu_pct"] for x in f])
        row(sc, "server CPU %", [x.get("server_cpu_pct") for x in v],
            [x.get("server_cpu_pct") for x in f])
        row(sc, "errors (lost, refused, closed)", [relay_errors(x) for x in v],
            [relay_errors(x) for x in f])

    # Here the reference column is vantri itself over plain WebSocket: what
    # TLS costs the relay.
    for pairs, runs in res.get("relay_tls", {}).items():
        t, p = runs["tls"], runs["plain"]
        sc = f"relay over TLS P={pairs} (reference: vantri plain)"
        row(sc, "messages/s", [x["msgs_per_s"] for x in t], [x["msgs_per_s"] for x in p])
        row(sc, "latency p50 µs", [x["lat_p50_us"] for x in t], [x["lat_p50_us"] for x in p])
        row(sc, "latency p99 µs", [x["lat_p99_us"] for x in t], [x["lat_p99_us"] for x in p])
        row(sc, "server CPU µs/message", [x.get("server_cpu_us_per_msg") for x in t],
            [x.get("server_cpu_us_per_msg") for x in p])
        row(sc, "load generator CPU %", [x["loadgen_cpu_pct"] for x in t],
            [x["loadgen_cpu_pct"] for x in p])
        row(sc, "errors (lost, refused, closed)", [relay_errors(x) for x in t],
            [relay_errors(x) for x in p])

    regs = res.get("registrations")
    if regs:
        v, f = regs["vantri"], regs["reference"]
        row("registrations", "registrations/s", [x["per_s"] for x in v], [x["per_s"] for x in f],
            0.9)
        row("registrations", "time to OPEN p99 µs", [x["open_p99_us"] for x in v],
            [x["open_p99_us"] for x in f])
        row("registrations", "load generator CPU %", [x["loadgen_cpu_pct"] for x in v],
            [x["loadgen_cpu_pct"] for x in f])
        row("registrations", "server CPU %", [x.get("server_cpu_pct") for x in v],
            [x.get("server_cpu_pct") for x in f])
        row("registrations", "failures", [x["failures"] for x in v], [x["failures"] for x in f])

    for count, runs in res.get("idle", {}).items():
        v, f = runs["vantri"], runs["reference"]
        sc = f"idle N={count}"
        big = int(count) >= 19000
        row(sc, "RSS KiB per connection", [x["kib_per_conn"] for x in v],
            [x["kib_per_conn"] for x in f], 1.1 if big else None, higher=False)
        row(sc, "kernel socket KiB per connection (both ends)",
            [x["kernel_kib_per_conn"] for x in v], [x["kernel_kib_per_conn"] for x in f])
        row(sc, "clients opened", [x["opened"] for x in v], [x["opened"] for x in f])
        row(sc, "closed by the server", [x["closed_by_server"] for x in v],
            [x["closed_by_server"] for x in f])
        back = [x["after_over_base"] for x in v]
        # "Back near the baseline" is read as within 25 %; the forwarder is
        # shown for scale only (it never hands memory back).
        row(sc, "RSS after leaving / before", back, [x["after_over_base"] for x in f],
            1.25 if big else None, higher=False, ratio_override=med(back))
        pv = [x.get("peers_p50_ms") for x in v]
        row(sc, "GET /peerjs/peers median ms (of 20)", pv, [],
            10 if big else None, higher=False, ratio_override=med(pv))
        row(sc, "GET /peerjs/peers max ms (of 20)", [x.get("peers_max_ms") for x in v], [],
            ratio_override=med([x.get("peers_max_ms") for x in v]))

    burst = res.get("burst")
    if burst:
        runs = burst["runs"]
        sc = f"queue+expiry {burst['count']} OFFERs"
        row(sc, "EXPIRE notices received", [x["expires"] for x in runs], [])
        row(sc, "peak RSS KiB", [x["peak_kib"] for x in runs], [])
        back = [x.get("after_over_baseline") for x in runs]
        row(sc, "RSS after expiry / baseline", back, [], 1.1, higher=False,
            ratio_override=med(back))

    for path, data in res.get("static", {}).items():
        v, n = data["runs"]["vantri"], data["runs"]["nginx"]
        sc = f"static {path} ({data['bytes']:,} B)"
        row(sc, "requests/s", [x["rps"] for x in v], [x["rps"] for x in n],
            1.0 if path == "/" else 0.8)
        row(sc, "p99 ms", [x["p99_ms"] for x in v], [x["p99_ms"] for x in n])
        row(sc, "wrk CPU %", [x["loadgen_cpu_pct"] for x in v], [x["loadgen_cpu_pct"] for x in n])
        row(sc, "server CPU %", [x["server_cpu_pct"] for x in v], [x["server_cpu_pct"] for x in n])

    header = ["scenario", "metric", "vantri", "reference", "ratio", "target", ""]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    prof = res.get("profile")
    if prof:
        lines += ["", f"perf profile of vantri relaying for {prof['pairs']} pairs "
                  f"({prof['msgs_per_s']:,.0f} messages/s): by object, then by symbol:", "", "```"]
        lines += prof["top"]
        lines += ["```"]
    return "\n".join(lines)


def machine_line():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{os.cpu_count()} × {cpu}, {platform.system()} {platform.release()}, "
            f"load average before the run {os.getloadavg()[0]:.1f}")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--quick", action="store_true", default=os.environ.get("BENCH_QUICK") == "1")
    p.add_argument("--only", default="relay,relay_tls,registrations,idle,burst,static")
    p.add_argument("--repeats", type=int, default=0)
    p.add_argument("--update-readme", action="store_true")
    p.add_argument("--json", help="also write the raw results here")
    p.add_argument("--profile-pairs", type=int, default=1024,
                   help="pairs for the profile scenario (--only profile)")
    args = p.parse_args()

    bench = Bench(args)
    started = time.time()
    load_before = machine_line()
    failures = []
    try:
        for name in args.only.split(","):
            log(f"--- {name}")
            try:
                getattr(bench, name)()
            except (RuntimeError, OSError, subprocess.SubprocessError, KeyError,
                    ValueError) as e:
                # One broken scenario must not cost the others' results.
                failures.append(f"{name}: {e}")
                log(f"{name} failed: {e}")
    finally:
        bench.cleanup()
    took = time.time() - started
    table = report(bench)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mode = "quick" if args.quick else "full"
    text = (f"Run of {stamp} ({mode}, {bench.repeats} repeat(s), {took / 60:.1f} min): "
            f"{load_before}. Servers pinned to core {bench.server_core}, load generators to "
            f"core {bench.client_core}. Command: `{' '.join(['bench/run.py'] + sys.argv[1:])}`."
            f"\n\n{table}\n")
    if failures:
        text += "\nScenarios that failed: " + "; ".join(failures) + "\n"
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(bench.results, f, indent=1, default=str)
    if args.update_readme:
        with open(README) as f:
            readme = f.read()
        start, end = readme.find(RESULTS_START), readme.find(RESULTS_END)
        if start < 0 or end < start:
            sys.exit("README.md has no results markers")
        readme = readme[:start + len(RESULTS_START)] + "\n" + text + readme[end:]
        with open(README, "w") as f:
            f.write(readme)
        log("results written to bench/README.md")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
