#!/usr/bin/env python3
"""Instructions the server spends per relayed message and per registration,
counted by valgrind's callgrind, so that the figure does not move with the
load of a shared machine.

The server runs under callgrind with instrumentation off. Each measurement zeroes
the counters, switches instrumentation on, runs one load-generator scenario to the
end, switches it off and dumps; two runs of different lengths are taken and
the difference is divided by the difference in messages (or registrations),
so that the fixed cost of opening and closing the sockets drops out.

Usage: bench/callgrind.py [--build-dir build/bench] [--server vantri|reference]
                          [--pairs 4] [--window 4] [--only relay,registrations]
                          [--keep DIR] (keeps the callgrind dumps for callgrind_annotate)
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import ROOT, free_port, log, raise_fd_limit, stop_process  # noqa: E402


def start(server, build, workdir):
    port = free_port()
    argv = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
            f"--callgrind-out-file={workdir}/callgrind.out.%p"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEER_")}
    if server == "vantri":
        argv.append(os.path.join(build, "src", "vantri"))
        env.update({"PEER_HOST": "127.0.0.1", "PEER_PORT": str(port)})
        ready = "Server started listening("
    else:
        argv += [os.path.join(build, "bench", "reference-forwarder"), "--port", str(port)]
        ready = f":{port}"
    err = open(os.path.join(workdir, "stderr.log"), "w+")
    out = open(os.path.join(workdir, "stdout.log"), "w+")
    proc = subprocess.Popen(argv, cwd=workdir, env=env, stdout=out, stderr=err,
                            preexec_fn=raise_fd_limit)
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        err.seek(0)
        out.seek(0)
        if ready in err.read() or ready in out.read():
            return proc, port
        time.sleep(0.2)
    stop_process(proc)
    raise RuntimeError("server did not start under callgrind: " + open(err.name).read()[-800:])


def control(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], check=True, capture_output=True)


def measured(proc, workdir, argv, count_key):
    """Runs the load generator with collection on; returns (instructions, count)."""
    control(proc.pid, "-z")
    control(proc.pid, "-i", "on")
    res = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    before = set(glob.glob(f"{workdir}/callgrind.out.{proc.pid}*"))
    control(proc.pid, "-d")
    control(proc.pid, "-i", "off")
    deadline = time.time() + 60
    while time.time() < deadline:
        new = set(glob.glob(f"{workdir}/callgrind.out.{proc.pid}*")) - before
        if new:
            break
        time.sleep(0.2)
    dump = max(new, key=os.path.getmtime)
    time.sleep(0.5)  # let the dump be written whole
    with open(dump) as f:
        text = f.read()
    m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
    if not m:
        raise RuntimeError(f"no totals in {dump}")
    lines = [l for l in res.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError(f"loadgen gave no result: {res.stderr[-500:]}")
    r = json.loads(lines[-1])
    return int(m.group(1)), r[count_key], r, dump


def per_unit(short, long):
    return (long[0] - short[0]) / max(1, long[1] - short[1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--server", default="vantri", choices=["vantri", "reference"])
    p.add_argument("--pairs", type=int, default=4)
    p.add_argument("--window", type=int, default=4)
    p.add_argument("--only", default="relay,registrations")
    p.add_argument("--keep", help="copy the callgrind dumps here")
    args = p.parse_args()
    build = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build, "bench", "loadgen")
    workdir = tempfile.mkdtemp(prefix="vantri-callgrind-")
    proc, port = start(args.server, build, workdir)
    result = {"server": args.server}
    try:
        common = [loadgen, None, "--port", str(port), "--sources", "127.0.0.2-127.0.0.9"]
        if args.server == "reference":
            common.append("--forwarder")
        if "relay" in args.only:
            common[1] = "relay"
            runs = []
            for seconds in (2, 8):
                runs.append(measured(proc, workdir, common + [
                    "--pairs", str(args.pairs), "--window", str(args.window), "--warmup", "0.5",
                    "--duration", str(seconds)], "delivered_total"))
                log(f"relay {seconds} s: {runs[-1][0]:,} instructions, {runs[-1][1]:,} messages")
                if runs[-1][2].get("unexpected") or runs[-1][2].get("closed_by_server"):
                    raise RuntimeError(f"relay run had errors: {runs[-1][2]}")
            result["relay_instructions_per_message"] = round(per_unit(*runs))
            result["relay_messages"] = runs[-1][1]
        if "registrations" in args.only:
            common[1] = "registrations"
            runs = []
            for seconds in (1, 4):
                runs.append(measured(proc, workdir, common + [
                    "--concurrency", "8", "--warmup", "0", "--duration", str(seconds)],
                    "registrations_total"))
                log(f"registrations {seconds} s: {runs[-1][0]:,} instructions, "
                    f"{runs[-1][1]:,} registrations")
            result["instructions_per_registration"] = round(per_unit(*runs))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in glob.glob(f"{workdir}/callgrind.out.*"):
                shutil.copy(f, args.keep)
    finally:
        stop_process(proc, timeout=60)
        shutil.rmtree(workdir, ignore_errors=True)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
