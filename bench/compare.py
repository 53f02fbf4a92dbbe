#!/usr/bin/python3
"""Runs the same stream job with every client against a private RabbitMQ node
and compares them with the raw-socket ceiling.

The job, for each message size and send mode: publish N text messages to a
fresh stream queue, then consume them all from the first offset with
client-individual acknowledgement and a prefetch of 100. Clients run
interleaved, one run each in turn (the order rotating from repeat to repeat),
so a slow spell on this shared machine hurts all of them alike; each figure is
the median of the repeats. Every stream made is deleted right after its run.

A client is a command that takes the job's command line (see
bench/ceiling/RawCeiling.cpp) and prints one JSON line; adding one is a line in
CLIENTS below or a --client NAME=COMMAND option. The driver also records each
run's peak resident size (the client's VmHWM, sampled every 20 ms).

    /usr/bin/python3 bench/compare.py [--port 61633] [--repeats 5] [--count 10000] ...
    /usr/bin/python3 bench/compare.py --scaling [--scaling-counts 100000,1000000]
    /usr/bin/python3 bench/compare.py --broker activemq --port 61736 --name compare-activemq \
        [--pin-broker 0-2 --pin-clients 3-4]

With --broker activemq the same jobs run against a private Apache ActiveMQ
(scripts/activemq, its state under --node-dir) on ordinary queues: no stream
options, no TLS clients (the default clients: raw, raw-text, stomp.py, ostrel
and ostrel-bytes), every client told --activemq (ActiveMQ's prefetch header), and the
queues are not deleted (ActiveMQ has no tool for it here; each is emptied by
its consume, and the broker's state stays in its folder).

Outputs (in --out-dir, default bench/results): compare.md, compare.json,
compare.png; with --scaling, scaling.md and scaling.json instead: one client
at growing N (20 B, non-persistent), so that time, rate and memory show how
they grow with N.

    /usr/bin/python3 bench/compare.py --latency [--latency-jobs rpc,ping] [--latency-count 10000] ...

With --latency, the round-trip jobs instead (latency.md, latency.json,
latency.png): one message in flight on a classic queue, --warmup round trips
first, then --latency-count timed ones; median, p99 and p99.9 per client,
each the median of --repeats interleaved rounds. rpc: a requester and a
service on two connections, the request through the queue and the reply
through the requester's temporary queue; ping: one connection sends to the
queue it consumes. Over plain TCP and TLS, each against the raw client over
the same.
"""
import argparse
import datetime
import json
import math
import os
import platform
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RABBITMQ_SCRIPT = os.path.join(ROOT, "scripts", "rabbitmq")
ACTIVEMQ_SCRIPT = os.path.join(ROOT, "scripts", "activemq")
RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"

# name -> command; {build} is the CMake build folder, {root} the repository.
CLIENTS = {
    "raw": "{build}/bench/ceiling/bench_raw_ceiling",
    # The ceiling sending text without content-length (as the library does with
    # ActiveMQ's rules), so that the broker scans the body for its end.
    "raw-text": "{build}/bench/ceiling/bench_raw_ceiling --no-content-length",
    "stomp.py": "/usr/bin/python3 {root}/bench/peer/stomp_py_bench.py",
    "ostrel": "{build}/bench/ostrel/bench_ostrel_client",
    # The same through bytes messages, whose SEND frames carry a content-length.
    "ostrel-bytes": "{build}/bench/ostrel/bench_ostrel_client --bytes",
    # Consuming in an automatically acknowledged session (publishing as "ostrel").
    "ostrel-auto": "{build}/bench/ostrel/bench_ostrel_client --auto-ack",
    # With a log sink at the quietest level (errors only) and at frame tracing:
    # the log's cost beside "ostrel", which has none.
    "ostrel-log-error": "{build}/bench/ostrel/bench_ostrel_client --log error",
    "ostrel-log-frame": "{build}/bench/ostrel/bench_ostrel_client --log frame",
    # The library over TLS (stomp+ssl) to the node's TLS listener, with the
    # node's certificates: its cost beside the same jobs over plain TCP.
    "ostrel-tls": "{build}/bench/ostrel/bench_ostrel_client --host localhost --tls-dir {node}/tls",
    # The ceiling over TLS: what the broker's TLS listener serves a raw client.
    "raw-tls": "{build}/bench/ceiling/bench_raw_ceiling --host localhost --tls-dir {node}/tls",
}
# Clients that talk to another listener of the node: the shift from its STOMP
# port (scripts/rabbitmq puts the TLS listener at STOMP port - 50000).
PORT_SHIFT = {"ostrel-tls": -50000, "raw-tls": -50000}
BASELINE = "raw"
# The baseline for frames shaped like the subject's text SENDs.
TEXT_BASELINE = "raw-text"
# The client under test and the peer it is compared with, besides the baseline.
SUBJECT = "ostrel"
PEER = "stomp.py"
# Least share of the baseline the subject is meant to reach, per job.
GOALS = {"publish": 0.95, "consume": 0.85}
# The subject over TLS against itself over plain TCP, and its least share (1 KiB).
TLS_SUBJECT = "ostrel-tls"
TLS_GOAL = 0.80

MODES = {
    "non-persistent": [],
    "persistent+receipts": ["--persistent", "--receipts"],
    # Confirmed publishing without waiting: up to 1000 receipts outstanding.
    "persistent+window": ["--persistent", "--receipts", "--window", "1000"],
}
LARGE_SIZE = 64 * 1024


def log(text):
    print(f"[{datetime.datetime.now():%H:%M:%S}] {text}", flush=True)


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class Node:
    """The private node: started here or reused, and reached by rabbitmqctl
    with the same environment scripts/rabbitmq gives it."""
    script = RABBITMQ_SCRIPT
    # The taskset CPU list a node started here runs on; None: any.
    cpus = None

    def __init__(self, directory, port):
        self.dir = os.path.abspath(directory)
        self.port = port
        self.started_here = False

    def ensure_running(self):
        if port_answers(self.port):
            # Reuse only our own node: its folder must say it owns this port.
            try:
                with open(os.path.join(self.dir, "stomp_port")) as f:
                    owned = int(f.read().strip())
            except (OSError, ValueError):
                owned = None
            if owned != self.port:
                raise SystemExit(f"compare: port {self.port} answers, but not for a node under {self.dir}; "
                                 "pick another --port or the node's --node-dir")
            log(f"reusing the node under {self.dir} on port {self.port}")
            return
        log(f"starting a node under {self.dir} on port {self.port}")
        pin = ["taskset", "-c", self.cpus] if self.cpus else []
        subprocess.run(pin + [self.script, "start", self.dir, str(self.port)], check=True, timeout=180)
        self.started_here = True

    def stop(self):
        log("stopping the node")
        subprocess.run([self.script, "stop", self.dir], check=False, timeout=120)

    def env(self):
        with open(os.path.join(self.dir, "name")) as f:
            name = f.read().strip()
        d, p = self.dir, self.port
        env = dict(os.environ)
        env.update({
            "RABBITMQ_NODENAME": f"{name}@localhost",
            "RABBITMQ_CONFIG_FILE": f"{d}/rabbitmq.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE": f"{d}/enabled_plugins",
            "RABBITMQ_MNESIA_BASE": f"{d}/mnesia",
            "RABBITMQ_LOG_BASE": f"{d}/log",
            "RABBITMQ_NODE_PORT": str(p - 55000),
            "RABBITMQ_DIST_PORT": str(p - 35000),
            "ERL_EPMD_ADDRESS": "127.0.0.1",
            "ERL_EPMD_PORT": str(p - 57000),
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "HOME": f"{d}/home",
        })
        return env

    def delete_queue(self, name):
        r = subprocess.run([RABBITMQCTL, "-q", "delete_queue", name], env=self.env(),
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            log(f"warning: could not delete queue {name}: {r.stderr.strip() or r.stdout.strip()}")


class ActiveMQNode(Node):
    """A private ActiveMQ broker (scripts/activemq), started and stopped as a node."""
    script = ACTIVEMQ_SCRIPT

    def delete_queue(self, name):
        pass


def peak_resident_kib(pid):
    """VmHWM of a running process in KiB; None once it has exited."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Client:
    def __init__(self, name, command, build, run_timeout, node_dir, stream=True, extra=(), cpus=None):
        self.name = name
        self.stream = stream
        self.argv = shlex.split(command.format(build=build, root=ROOT, node=node_dir)) + list(extra)
        # Pinned: taskset execs the client, so its pid, peak size and times stay the client's.
        self.pin = ["taskset", "-c", cpus] if cpus else []
        self.run_timeout = run_timeout
        self.port_shift = PORT_SHIFT.get(name, 0)

    def check(self):
        exe = self.argv[0]
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            raise SystemExit(f"compare: client {self.name}: {exe} is missing (build it first)")
        for arg in self.argv[1:]:
            if arg.endswith(".py") and not os.path.isfile(arg):
                raise SystemExit(f"compare: client {self.name}: {arg} is missing")

    def run(self, job, port, queue, count, size, extra):
        """One bounded run; the result's JSON with "peak_rss_kib",
        "cpu_us_per_msg" (the client's user and system time over its timed
        job) and "process_cpu_us_per_msg" (over the whole process) added, or
        None with the reason logged."""
        argv = self.pin + self.argv + [job, "--port", str(port + self.port_shift), "--destination", f"/queue/{queue}"] + \
            (["--stream"] if self.stream else []) + [
                            "--count", str(count), "--size", str(size), "--prefetch", "100",
                            "--timeout", str(self.run_timeout)] + extra
        # Output goes to files, so a chatty client can never block on a full pipe
        # while the driver waits for it.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            proc = subprocess.Popen(argv, stdout=out, stderr=err, text=True)
            # The child's peak resident size is its VmHWM, sampled while it runs:
            # the ru_maxrss of wait4 would include this driver's own size, which
            # the child had before it started the client program.
            limit = time.monotonic() + self.run_timeout + 30
            peak_kib = None
            while True:
                peak_kib = peak_resident_kib(proc.pid) or peak_kib
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid != 0:
                    break
                if time.monotonic() > limit:
                    # The client stops itself at its --timeout; the kill is the backstop.
                    proc.kill()
                    os.wait4(proc.pid, 0)
                    proc.returncode = -9
                    log(f"{self.name} {job}: killed after {self.run_timeout + 30} s")
                    return None
                time.sleep(0.02)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if proc.returncode != 0:
            log(f"{self.name} {job} failed ({proc.returncode}): {stderr.strip()[-400:]}")
            return None
        try:
            result = json.loads(stdout.strip().splitlines()[-1])
            float(result["msgs_per_s"])
        except (IndexError, ValueError, KeyError, TypeError):
            log(f"{self.name} {job}: unreadable output {stdout[-300:]!r}")
            return None
        result["peak_rss_kib"] = peak_kib
        # The client's CPU over its timed job, as it reports it; the whole
        # process's (start-up and connecting too) for a client that does not.
        process_cpu = usage.ru_utime + usage.ru_stime
        result["process_cpu_us_per_msg"] = process_cpu * 1e6 / max(count, 1)
        job_cpu = result.get("cpu_seconds")
        result["cpu_us_per_msg"] = (float(job_cpu) if job_cpu is not None else process_cpu) * 1e6 / max(count, 1)
        return result


def warm_up(node, client):
    """The first stream declared on a fresh node can fail once with
    stream_not_found: declare and drop a throwaway stream, retrying once."""
    for attempt in (1, 2):
        queue = f"bench-warmup-{uuid.uuid4().hex[:8]}"
        ok = client.run("publish", node.port, queue, 1, 20, []) is not None
        node.delete_queue(queue)
        if ok:
            return
        if attempt == 1:
            log("warm-up failed; retrying once")
            time.sleep(3)
    raise SystemExit("compare: the node does not accept a stream")


def size_label(size):
    if size >= 1024 and size % 1024 == 0:
        return f"{size // 1024} KiB"
    return f"{size} B"


def summarise(runs, clients, sizes, modes):
    rows = []
    for size in sizes:
        for mode in modes:
            for job in ("publish", "consume"):
                row = {"size": size, "mode": mode, "job": job, "clients": {}}
                for c in clients:
                    mine = [r for r in runs
                            if r["client_name"] == c and r["size"] == size and r["mode"] == mode
                            and r["job"] == job and r["msgs_per_s"] is not None]
                    rates = [r["msgs_per_s"] for r in mine]
                    rss = [r["peak_rss_kib"] for r in mine if r.get("peak_rss_kib")]
                    cpu = [r["cpu_us_per_msg"] for r in mine if r.get("cpu_us_per_msg") is not None]
                    n = next((r["n"] for r in runs if r["size"] == size and r["mode"] == mode), None)
                    row["n"] = n
                    row["clients"][c] = {
                        "median": statistics.median(rates) if rates else None,
                        "min": min(rates) if rates else None,
                        "max": max(rates) if rates else None,
                        "runs": len(rates),
                        "peak_rss_kib": max(rss) if rss else None,
                        "cpu_us_per_msg": statistics.median(cpu) if cpu else None,
                    }
                base = row["clients"].get(BASELINE, {}).get("median")
                for c in clients:
                    med = row["clients"][c]["median"]
                    row["clients"][c]["ratio"] = (med / base) if (med is not None and base) else None
                subject = row["clients"].get(SUBJECT, {}).get("median")
                peer = row["clients"].get(PEER, {}).get("median")
                row["subject_over_peer"] = (subject / peer) if (subject is not None and peer) else None
                text_base = row["clients"].get(TEXT_BASELINE, {}).get("median")
                row["subject_over_text"] = (subject / text_base) if (subject is not None and text_base) else None
                subject_cpu = row["clients"].get(SUBJECT, {}).get("cpu_us_per_msg")
                base_cpu = row["clients"].get(BASELINE, {}).get("cpu_us_per_msg")
                row["subject_cpu_over_base"] = (subject_cpu / base_cpu) if (subject_cpu is not None and base_cpu) \
                    else None
                tls = row["clients"].get(TLS_SUBJECT, {}).get("median")
                row["tls_over_tcp"] = (tls / subject) if (tls is not None and subject) else None
                ratio = row["clients"].get(SUBJECT, {}).get("ratio")
                row["goal"] = GOALS[job]
                row["goal_met"] = None if ratio is None else ratio >= GOALS[job]
                rows.append(row)
    return rows


def fmt_rate(v):
    return "failed" if v is None else f"{v:,.0f}"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.0%}"


def fmt_mib(kib):
    return "-" if not kib else f"{kib / 1024:.1f}"


def fmt_cpu(us):
    return "-" if us is None else f"{us:.1f}"


def markdown(rows, clients, meta):
    others = [c for c in clients if c != BASELINE]
    has_base = BASELINE in clients
    has_pair = SUBJECT in clients and PEER in clients
    has_text = SUBJECT in clients and TEXT_BASELINE in clients
    has_tls = SUBJECT in clients and TLS_SUBJECT in clients
    # Runs recorded before the client's CPU time was kept have none.
    has_cpu = any(row["clients"][c].get("cpu_us_per_msg") is not None for row in rows for c in clients)
    head = ["size", "sends", "job", "N"] + [f"{c} msgs/s" for c in clients] + \
           ([f"{c} / {BASELINE}" for c in others] if has_base else []) + \
           ([f"{SUBJECT} / {PEER}"] if has_pair else []) + \
           ([f"{SUBJECT} / {TEXT_BASELINE}"] if has_text else []) + \
           ([f"{TLS_SUBJECT} / {SUBJECT}"] if has_tls else []) + \
           ([f"{SUBJECT} goal"] if has_base and SUBJECT in clients else []) + \
           [f"{c} peak RSS MiB" for c in clients] + \
           ([f"{c} CPU µs/msg" for c in clients] if has_cpu else []) + \
           ([f"{SUBJECT} CPU / {BASELINE} CPU"] if has_cpu and has_base and SUBJECT in clients else [])
    lines = [f"Median of {meta['repeats']} runs each; {meta.get('queue', 'stream')} queue, client-individual ACK per message "
             f"(ostrel-auto: the session's own acknowledgement), "
             f"prefetch 100; {meta['started']}, load average {meta['load_before']} before and "
             f"{meta['load_after']} after. Goal: {SUBJECT} reaches at least "
             + " and ".join(f"{v:.0%} of {BASELINE} for {k}" for k, v in GOALS.items())
             + (f"; {TLS_SUBJECT} reaches at least {TLS_GOAL:.0%} of {SUBJECT} for 1 KiB" if has_tls else "")
             + ". Peak RSS: the largest of the runs"
             + ("; CPU: the client's user and system time per message over its timed job (all its threads), "
                "median" if has_cpu else "") + "."
             + pinning_note(meta), "",
             "| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for row in rows:
        cells = [size_label(row["size"]), row["mode"], row["job"], str(row["n"])]
        for c in clients:
            s = row["clients"][c]
            text = fmt_rate(s["median"])
            if s["median"] is not None and s["runs"] < meta["repeats"]:
                text += f" ({s['runs']} runs)"
            cells.append(text)
        if has_base:
            cells += [fmt_ratio(row["clients"][c]["ratio"]) for c in others]
        if has_pair:
            so = row["subject_over_peer"]
            cells.append("-" if so is None else f"{so:.2f}x")
        if has_text:
            cells.append(fmt_ratio(row.get("subject_over_text")))
        if has_tls:
            cells.append(fmt_ratio(row.get("tls_over_tcp")))
        if has_base and SUBJECT in clients:
            met = row["goal_met"]
            cells.append("-" if met is None else ("met" if met else f"missed (< {row['goal']:.0%})"))
        cells += [fmt_mib(row["clients"][c]["peak_rss_kib"]) for c in clients]
        if has_cpu:
            cells += [fmt_cpu(row["clients"][c].get("cpu_us_per_msg")) for c in clients]
            if has_base and SUBJECT in clients:
                ratio = row.get("subject_cpu_over_base")
                cells.append("-" if ratio is None else f"{ratio:.2f}x")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def pinning_note(meta):
    """The broker and its CPUs, when the run was pinned or not on RabbitMQ."""
    pins = meta.get("pinning") or {}
    note = f" Broker: {meta['broker']}." if meta.get("broker", "RabbitMQ") != "RabbitMQ" else ""
    if pins.get("broker") or pins.get("clients"):
        note += (f" Pinned with taskset: the broker to CPUs {pins.get('broker') or 'any'}, the clients to "
                 f"{pins.get('clients') or 'any'}, beside other benchmarks on the machine's other CPUs.")
    return note


def plot(rows, clients, path, meta):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    with_ratios = BASELINE in clients and SUBJECT in clients
    fig, grid = plt.subplots(2 if with_ratios else 1, 2, figsize=(14, 10 if with_ratios else 5), squeeze=False)
    rates = [c["median"] for r in rows for c in r["clients"].values() if c["median"]]
    top = max(rates, default=0)
    # Bars on a log scale start at a power of ten below the smallest, the same in both panels.
    bottom = 10 ** math.floor(math.log10(min(rates))) if rates else 1
    for ax, job in zip(grid[0], ("publish", "consume")):
        jr = [r for r in rows if r["job"] == job]
        labels = [f"{size_label(r['size'])}\n{r['mode']}" for r in jr]
        width = 0.8 / max(1, len(clients))
        for i, c in enumerate(clients):
            values = [r["clients"][c]["median"] or 0 for r in jr]
            xs = [k + (i - (len(clients) - 1) / 2) * width for k in range(len(jr))]
            bars = ax.bar(xs, values, width, label=c)
            for b, v in zip(bars, values):
                if v:
                    ax.annotate(f"{v:,.0f}", (b.get_x() + b.get_width() / 2, v), ha="center", va="bottom",
                                fontsize=6, rotation=90, xytext=(0, 2), textcoords="offset points")
        ax.set_xticks(range(len(jr)))
        ax.set_xticklabels(labels, fontsize=7)
        ax.set_yscale("log")
        if top > 0:
            ax.set_ylim(bottom=bottom, top=top * 3)  # room above the tallest bar for its rotated label
        ax.set_title(f"{job}: messages/s (median of {meta['repeats']})")
        ax.set_ylabel("messages/s (log scale)")
        ax.grid(axis="y", alpha=0.3, which="both")
        ax.legend(fontsize=8)
    if with_ratios:
        pairs = [(f"{SUBJECT} / {BASELINE}", lambda r: r["clients"][SUBJECT]["ratio"])]
        if TEXT_BASELINE in clients:
            pairs.append((f"{SUBJECT} / {TEXT_BASELINE}", lambda r: r.get("subject_over_text")))
        if PEER in clients:
            pairs.append((f"{SUBJECT} / {PEER}", lambda r: r["subject_over_peer"]))
        for ax, job in zip(grid[1], ("publish", "consume")):
            jr = [r for r in rows if r["job"] == job]
            width = 0.8 / len(pairs)
            tallest = 0.0
            for i, (label, get) in enumerate(pairs):
                values = [get(r) or 0 for r in jr]
                xs = [k + (i - (len(pairs) - 1) / 2) * width for k in range(len(jr))]
                bars = ax.bar(xs, values, width, label=label, color=f"C{3 + i}")
                tallest = max([tallest, *values])
                for b, v in zip(bars, values):
                    if v:
                        ax.annotate(f"{v:.1f}x" if label.endswith(PEER) else f"{v:.0%}", (b.get_x() + b.get_width() / 2, v),
                                    ha="center", va="bottom", fontsize=7, xytext=(0, 2), textcoords="offset points")
            ax.axhline(GOALS[job], color="C3", linestyle="--", linewidth=1,
                       label=f"goal: {GOALS[job]:.0%} of {BASELINE}")
            ax.axhline(1.0, color="grey", linewidth=0.6)
            ax.set_xticks(range(len(jr)))
            ax.set_xticklabels([f"{size_label(r['size'])}\n{r['mode']}" for r in jr], fontsize=7)
            ax.set_title(f"{job}: ratios of the medians")
            ax.set_ylabel("ratio")
            ax.set_ylim(bottom=0, top=max(tallest, 1.0) * 1.15)  # room for the tallest bar's label
            ax.grid(axis="y", alpha=0.3)
            ax.legend(fontsize=8)
    fig.suptitle(f"{meta.get('queue', 'stream').capitalize()} queue on {meta.get('broker', 'RabbitMQ')} over STOMP, "
                 "loopback, shared cores: clients against the raw-socket "
                 f"ceiling (load {meta['load_before'].split()[0]} -> {meta['load_after'].split()[0]})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run_scaling(args, node, clients, names):
    """Each client at every N of --scaling-counts: publish then consume, 20 B,
    non-persistent; seconds, rate and peak resident size per run."""
    counts = [int(c) for c in args.scaling_counts.split(",") if c]
    runs = []
    tag = uuid.uuid4().hex[:6]
    for rep in range(args.scaling_repeats):
        for count in counts:
            for name in names:
                queue = f"bench-{tag}-scale-{rep}-{count}-{name.replace('.', '')}"
                for job in ("publish", "consume"):
                    result = clients[name].run(job, node.port, queue, count, 20, [])
                    runs.append({"client_name": name, "repeat": rep, "n": count, "job": job,
                                 "seconds": result["seconds"] if result else None,
                                 "msgs_per_s": result["msgs_per_s"] if result else None,
                                 "peak_rss_kib": result["peak_rss_kib"] if result else None})
                    log(f"scaling rep {rep + 1}/{args.scaling_repeats} N={count:>9,} {name:<9} {job:<8} "
                        f"{fmt_rate(runs[-1]['msgs_per_s']):>10} msgs/s, peak RSS {fmt_mib(runs[-1]['peak_rss_kib'])} MiB")
                    if result is None:
                        break
                node.delete_queue(queue)
    rows = []
    for name in names:
        for job in ("publish", "consume"):
            first = None
            for count in counts:
                mine = [r for r in runs if r["client_name"] == name and r["job"] == job and r["n"] == count
                        and r["seconds"] is not None]
                seconds = statistics.median(r["seconds"] for r in mine) if mine else None
                rss = max((r["peak_rss_kib"] for r in mine), default=None)
                if first is None and seconds:
                    first = (count, seconds)
                growth = None
                if seconds and first:
                    # Time per message relative to the smallest N: 1.0 is exactly linear.
                    growth = (seconds / count) / (first[1] / first[0])
                rows.append({"client": name, "job": job, "n": count, "seconds": seconds,
                             "msgs_per_s": count / seconds if seconds else None, "peak_rss_kib": rss,
                             "us_per_msg": seconds / count * 1e6 if seconds else None, "linearity": growth})
    return runs, rows


def scaling_markdown(rows, meta):
    lines = [f"Stream queue, 20 B text messages, non-persistent sends, then a consume from first with an ACK per "
             f"message; median of {meta['repeats']} run(s); {meta['started']}, load average {meta['load_before']} "
             f"before and {meta['load_after']} after. \"time per message vs smallest N\": 1.00 is exactly linear.",
             "", "| client | job | N | seconds | msgs/s | µs per message | time per message vs smallest N | "
             "peak RSS MiB |", "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['client']} | {r['job']} | {r['n']:,} | "
                     + ("failed" if r["seconds"] is None else f"{r['seconds']:.2f}") + " | "
                     f"{fmt_rate(r['msgs_per_s'])} | "
                     + ("-" if r["us_per_msg"] is None else f"{r['us_per_msg']:.1f}") + " | "
                     + ("-" if r["linearity"] is None else f"{r['linearity']:.2f}") + " | "
                     f"{fmt_mib(r['peak_rss_kib'])} |")
    return "\n".join(lines) + "\n"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--broker", choices=("rabbitmq", "activemq"), default="rabbitmq",
                   help="the private broker the jobs run against")
    p.add_argument("--port", type=int, default=61633, help="STOMP port of the private node")
    p.add_argument("--node-dir", default=None,
                   help="the node's state folder (started there if the port is free); "
                        "build/rmq-bench, or build/amq-bench for ActiveMQ")
    p.add_argument("--pin-broker", metavar="CPUS", help="taskset CPU list for a broker started here")
    p.add_argument("--pin-clients", metavar="CPUS", help="taskset CPU list for every client run")
    p.add_argument("--keep-node", action="store_true", help="leave a node started here running")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    p.add_argument("--clients", default="raw,raw-text,stomp.py,ostrel,ostrel-tls", help="comma-separated names from CLIENTS / --client")
    p.add_argument("--client", action="append", default=[], metavar="NAME=COMMAND",
                   help="add or replace a client command")
    p.add_argument("--sizes", default="20,1024,65536", help="message body sizes in bytes")
    p.add_argument("--modes", default=",".join(MODES), help="comma-separated: " + ", ".join(MODES))
    p.add_argument("--count", type=int, default=10000, help="messages per run below 64 KiB")
    p.add_argument("--count-large", type=int, default=1000, help="messages per run of 64 KiB and more")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--classic", action="store_true",
                   help="classic queues instead of streams (RabbitMQ refuses automatic acknowledgement on a "
                        "stream, so ostrel-auto's figures before the library acknowledged for it need one)")
    p.add_argument("--run-timeout", type=int, default=300, help="seconds one client run may take")
    p.add_argument("--out-dir", default=os.path.join(ROOT, "bench", "results"))
    p.add_argument("--name", default=None, help="base name of the output files (compare, or scaling)")
    p.add_argument("--from-json", metavar="PATH",
                   help="run nothing: write the table and plot again from a recorded compare.json")
    p.add_argument("--scaling", action="store_true",
                   help="instead of the comparison, run --scaling-clients at every N of --scaling-counts")
    p.add_argument("--scaling-clients", default=SUBJECT, help="comma-separated names, for --scaling")
    p.add_argument("--scaling-counts", default="100000,1000000", help="message counts, for --scaling")
    p.add_argument("--scaling-repeats", type=int, default=1, help="runs per client and N, for --scaling")
    p.add_argument("--latency", action="store_true",
                   help="instead of the comparison, the round-trip jobs of --latency-jobs with --latency-clients")
    p.add_argument("--latency-jobs", default="rpc,ping", help="comma-separated: rpc, ping (for --latency)")
    p.add_argument("--latency-clients", default=",".join(LATENCY_CLIENTS),
                   help="comma-separated names from CLIENTS, LATENCY_CLIENTS or --client (for --latency)")
    p.add_argument("--latency-count", type=int, default=10000, help="timed round trips per run (for --latency)")
    p.add_argument("--latency-size", type=int, default=23, help="message body in bytes (for --latency)")
    p.add_argument("--warmup", type=int, default=1000, help="round trips before the timed ones (for --latency)")
    p.add_argument("--latency-broker-cpus", default=None, metavar="LIST",
                   help="pin the node's threads to these CPUs (taskset list) for --latency")
    p.add_argument("--latency-client-cpus", default=None, metavar="LIST",
                   help="run the clients on these CPUs (taskset list) for --latency")
    args = p.parse_args(argv)
    if args.node_dir is None:
        args.node_dir = os.path.join(ROOT, "build", "amq-bench" if args.broker == "activemq" else "rmq-bench")
    if args.broker == "activemq":
        if args.scaling:
            p.error("--scaling runs against RabbitMQ only")
        # The private ActiveMQ has no TLS listener.
        if args.clients == p.get_default("clients"):
            args.clients = "raw,raw-text,stomp.py,ostrel,ostrel-bytes"
        if any(c in PORT_SHIFT for c in args.clients.split(",")):
            p.error("the private ActiveMQ has no TLS listener: drop " + ", ".join(PORT_SHIFT))
    if args.name is None:
        args.name = "scaling" if args.scaling else "latency" if args.latency else "compare"
    if args.scaling:
        args.clients = args.scaling_clients
        if args.run_timeout == p.get_default("run_timeout"):
            args.run_timeout = 1800  # a million messages on a busy machine
    if args.repeats < 1 or args.count < 1 or args.count_large < 1 or args.run_timeout < 10 or \
            args.scaling_repeats < 1:
        p.error("repeats and counts must be positive, run-timeout at least 10 s")
    return args


def save_results(args, meta, runs, rows, table, draw):
    """NAME.json, NAME.md with the command and table, and NAME.png drawn by draw(path)."""
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    with open(base + ".json", "w") as f:
        json.dump({"meta": meta, "summary": rows, "runs": runs}, f, indent=1)
    with open(base + ".md", "w") as f:
        f.write(f"Command: `{meta['command']}`\n\n" + table)
    draw(base + ".png")
    print(table)
    log(f"wrote {base}.md, {base}.json and {base}.png")


def broker_version(port):
    """The CONNECTED frame's "server" header, as the broker names itself."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            password = os.environ.get("OSTREL_DEFAULT_PASSWORD") or "lapis"
            s.sendall(f"CONNECT\naccept-version:1.2\nhost:/\nlogin:guest\npasscode:{password}\n\n\0".encode())
            reply = s.recv(4096).decode("utf-8", "replace")
            s.sendall(b"DISCONNECT\n\n\0")
    except OSError:
        return "unknown"
    for line in reply.split("\n"):
        if line.startswith("server:"):
            return line[len("server:"):]
    return "unknown"


def write_outputs(args, meta, runs):
    names = list(meta["clients"])
    rows = summarise(runs, names, meta["sizes"], meta["modes"])
    save_results(args, meta, runs, rows, markdown(rows, names, meta), lambda path: plot(rows, names, path, meta))


def run_meta(started, repeats, load_before, argv, **fields):
    """What a results file records about its run: when, the machine and its load,
    then the run's own fields, then the command that made it."""
    meta = {"started": started, "repeats": repeats, "load_before": load_before,
            "load_after": " ".join(f"{x:.1f}" for x in os.getloadavg()),
            "machine": {"cpus": os.cpu_count(), "kernel": platform.release(), "python": platform.python_version()}}
    meta.update(fields)
    meta["command"] = " ".join(shlex.quote(a) for a in [sys.executable, os.path.relpath(__file__, ROOT)] + argv)
    return meta


def client_commands(args, known):
    """The known commands by name, with those of --client NAME=COMMAND added or replacing them."""
    commands = dict(known)
    for entry in args.client:
        name, sep, command = entry.partition("=")
        if not sep or not name or not command:
            raise SystemExit(f"compare: --client wants NAME=COMMAND, got {entry!r}")
        commands[name] = command
    return commands


def main(argv):
    args = parse_args(argv)
    if args.latency:
        return main_latency(args, argv)
    if args.from_json:
        with open(args.from_json) as f:
            recorded = json.load(f)
        write_outputs(args, recorded["meta"], recorded["runs"])
        return 0
    commands = client_commands(args, CLIENTS)
    names = [c for c in args.clients.split(",") if c]
    unknown = [c for c in names if c not in commands]
    if unknown:
        raise SystemExit(f"compare: unknown client(s) {', '.join(unknown)}")
    activemq = args.broker == "activemq"
    clients = {c: Client(c, commands[c], os.path.abspath(args.build_dir), args.run_timeout,
                         os.path.abspath(args.node_dir), not args.classic and not activemq,
                         ["--activemq"] if activemq else [], args.pin_clients) for c in names}
    for c in clients.values():
        c.check()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    modes = [m for m in args.modes.split(",") if m]
    if any(m not in MODES for m in modes) or any(s < 0 for s in sizes):
        raise SystemExit("compare: bad --modes or --sizes")

    node = (ActiveMQNode if activemq else Node)(args.node_dir, args.port)
    node.cpus = args.pin_broker
    node.ensure_running()
    broker = broker_version(node.port) if activemq else "RabbitMQ"
    started = datetime.datetime.now().isoformat(timespec="seconds")
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
    runs = []
    if args.scaling:
        return main_scaling(args, node, clients, names, started, load_before, argv)
    try:
        if not activemq:
            warm_up(node, next(iter(clients.values())))
        tag = uuid.uuid4().hex[:6]
        for rep in range(args.repeats):
            for size in sizes:
                count = args.count_large if size >= LARGE_SIZE else args.count
                for mode in modes:
                    order = names[rep % len(names):] + names[:rep % len(names)]
                    for name in order:
                        client = clients[name]
                        queue = f"bench-{tag}-{rep}-{size}-{mode.replace('+', '-')}-{name.replace('.', '')}"
                        for job in ("publish", "consume"):
                            result = client.run(job, node.port, queue, count, size, MODES[mode])
                            rate = result["msgs_per_s"] if result else None
                            runs.append({"client_name": name, "repeat": rep, "size": size, "mode": mode,
                                         "job": job, "n": count, "msgs_per_s": rate,
                                         "seconds": result["seconds"] if result else None,
                                         "peak_rss_kib": result["peak_rss_kib"] if result else None,
                                         "cpu_us_per_msg": result["cpu_us_per_msg"] if result else None,
                                         "process_cpu_us_per_msg":
                                             result["process_cpu_us_per_msg"] if result else None})
                            log(f"rep {rep + 1}/{args.repeats} {size_label(size):>6} {mode:<20} {name:<9} "
                                f"{job:<8} {fmt_rate(rate):>10} msgs/s")
                            if result is None:
                                break  # nothing to consume from a failed publish
                        node.delete_queue(queue)
    finally:
        if node.started_here and not args.keep_node:
            node.stop()

    meta = run_meta(started, args.repeats, load_before, argv,
                    port=args.port, count=args.count, count_large=args.count_large, sizes=sizes, modes=modes,
                    queue="ordinary" if activemq else "classic" if args.classic else "stream",
                    broker=broker,
                    pinning={"broker": args.pin_broker, "clients": args.pin_clients},
                    clients={c: " ".join(clients[c].argv) for c in names}, baseline=BASELINE,
                    subject=SUBJECT, peer=PEER, goals=GOALS)
    write_outputs(args, meta, runs)
    failed = sum(1 for r in runs if r["msgs_per_s"] is None)
    return 1 if failed else 0


def main_scaling(args, node, clients, names, started, load_before, argv):
    try:
        warm_up(node, next(iter(clients.values())))
        runs, rows = run_scaling(args, node, clients, names)
    finally:
        if node.started_here and not args.keep_node:
            node.stop()
    meta = run_meta(started, args.scaling_repeats, load_before, argv,
                    port=args.port, counts=args.scaling_counts, size=20, mode="non-persistent",
                    clients={c: " ".join(clients[c].argv) for c in names})
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    with open(base + ".json", "w") as f:
        json.dump({"meta": meta, "summary": rows, "runs": runs}, f, indent=1)
    table = scaling_markdown(rows, meta)
    with open(base + ".md", "w") as f:
        f.write(f"Command: `{meta['command']}`\n\n" + table)
    print(table)
    log(f"wrote {base}.md and {base}.json")
    return 1 if any(r["seconds"] is None for r in runs) else 0


# The round-trip jobs (--latency): clients beside CLIENTS, by default all of these.
LATENCY_CLIENTS = {
    "raw": CLIENTS["raw"],
    # The raw client reading its answers on a thread of its own that hands them
    # to the sending thread, as a listener does: the same with that wake-up.
    "raw-hand-over": CLIENTS["raw"] + " --hand-over",
    "stomp.py": CLIENTS["stomp.py"],
    # A synchronous Receive on both sides (the service on a thread of its own).
    "ostrel": CLIENTS["ostrel"],
    # Listeners on both sides; the requester's hands each reply to the thread that sent the request.
    "ostrel-listener": "{build}/bench/ostrel/bench_ostrel_client --listener",
    "raw-tls": CLIENTS["raw-tls"],
    "stomp.py-tls": "/usr/bin/python3 {root}/bench/peer/stomp_py_bench.py --host localhost --tls-dir {node}/tls",
    "ostrel-tls": CLIENTS["ostrel-tls"],
    "ostrel-listener-tls": CLIENTS["ostrel-tls"] + " --listener",
}
LATENCY_JOBS = ("rpc", "ping")
# The subject's goals against the raw client over the same transport: the
# median at most 1.2 times its median, p99 at most 1.5 times its p99, and
# the median below stomp.py's.
LATENCY_GOALS = {"median_us": 1.2, "p99_us": 1.5}
LATENCY_FIGURES = (("median_us", "median"), ("p99_us", "p99"), ("p999_us", "p99.9"))


def latency_baseline(name):
    return "raw-tls" if name.endswith("-tls") else "raw"


def latency_peer(name):
    return "stomp.py-tls" if name.endswith("-tls") else "stomp.py"


def pin_node(node, cpus):
    """Pins every thread of the node's Erlang VM (found by its home folder) to cpus."""
    home = os.path.join(node.dir, "home")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"beam.smp") and home.encode() in args:
            pids.append(entry)
    if not pids:
        raise SystemExit(f"compare: no Erlang VM of the node under {node.dir} to pin")
    for pid in pids:
        subprocess.run(["taskset", "-a", "-cp", cpus, pid], check=True, capture_output=True, timeout=30)
    log(f"pinned the node (pid {', '.join(pids)}) to CPUs {cpus}")


def summarise_latency(runs, names, jobs):
    rows = []
    for job in jobs:
        row = {"job": job, "clients": {}}
        for c in names:
            mine = [r for r in runs if r["client_name"] == c and r["job"] == job and r.get("median_us") is not None]
            entry = {"runs": len(mine)}
            for key, _ in LATENCY_FIGURES + (("mean_us", "mean"), ("msgs_per_s", "round trips/s"),
                                             ("cpu_us_per_msg", "CPU")):
                values = [r[key] for r in mine if r.get(key) is not None]
                entry[key] = statistics.median(values) if values else None
            entry["medians"] = [r["median_us"] for r in mine]
            row["clients"][c] = entry
        for c in names:
            entry = row["clients"][c]
            base = row["clients"].get(latency_baseline(c), {})
            peer = row["clients"].get(latency_peer(c), {})
            for key, _ in LATENCY_FIGURES:
                b = base.get(key)
                entry[f"{key}_ratio"] = entry[key] / b if entry[key] is not None and b else None
            p = peer.get("median_us")
            entry["median_over_peer"] = entry["median_us"] / p if entry["median_us"] is not None and p else None
            if c.startswith("ostrel"):
                checks = [entry[f"{k}_ratio"] <= limit for k, limit in LATENCY_GOALS.items()
                          if entry[f"{k}_ratio"] is not None]
                if entry["median_over_peer"] is not None:
                    checks.append(entry["median_over_peer"] < 1)
                entry["goal_met"] = all(checks) if len(checks) == len(LATENCY_GOALS) + 1 else None
        rows.append(row)
    return rows


def fmt_us(v):
    return "-" if v is None else f"{v:,.0f}"


def latency_markdown(rows, names, meta):
    pinning = (f"node pinned to CPUs {meta['broker_cpus']}" if meta.get("broker_cpus") else "node unpinned") + \
              (f", clients to CPUs {meta['client_cpus']}" if meta.get("client_cpus") else ", clients unpinned")
    lines = [f"Round trips of {meta['size']} B text messages, one in flight: {meta['warmup']:,} warm-up ones, then "
             f"{meta['count']:,} timed; each figure the median of {meta['repeats']} interleaved rounds (the "
             f"rounds' medians in brackets); {pinning}; {meta['started']}, load average {meta['load_before']} "
             f"before and {meta['load_after']} after ({meta['machine']['cpus']} CPUs, shared). rpc: requester and "
             "service on two connections, through a classic queue and the requester's temporary reply queue; ping: "
             "one connection sends to the queue it consumes. Every message with an ack header is acknowledged on "
             "its own. Ratios: to the raw client over the same transport; goal: median ≤ "
             f"{LATENCY_GOALS['median_us']}× and p99 ≤ {LATENCY_GOALS['p99_us']}× of it, median below stomp.py's. "
             "CPU: the client process's user and system time per timed round trip (warm-up and both sides "
             "included).", "",
             "| job | client | median µs | p99 µs | p99.9 µs | mean µs | round trips/s | median / raw | p99 / raw | "
             "p99.9 / raw | median / stomp.py | goal | CPU µs |", "|" + "---|" * 13]
    for row in rows:
        for c in names:
            e = row["clients"][c]
            rounds = ", ".join(f"{v:,.0f}" for v in e["medians"])
            goal = e.get("goal_met")
            lines.append("| " + " | ".join([
                row["job"], c,
                "failed" if e["median_us"] is None else f"{fmt_us(e['median_us'])} ({rounds})",
                fmt_us(e["p99_us"]), fmt_us(e["p999_us"]), fmt_us(e["mean_us"]), fmt_rate(e["msgs_per_s"]),
                *("-" if e[f"{k}_ratio"] is None else f"{e[f'{k}_ratio']:.2f}" for k, _ in LATENCY_FIGURES),
                "-" if e["median_over_peer"] is None or c.startswith("stomp.py") else f"{e['median_over_peer']:.2f}",
                "-" if goal is None else ("met" if goal else "missed"),
                fmt_cpu(e["cpu_us_per_msg"])]) + " |")
    return "\n".join(lines) + "\n"


def latency_plot(rows, names, path, meta):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(rows), figsize=(7 * len(rows), 5.5), squeeze=False)
    for ax, row in zip(axes[0], rows):
        width = 0.8 / len(LATENCY_FIGURES)
        for i, (key, label) in enumerate(LATENCY_FIGURES):
            values = [row["clients"][c][key] or 0 for c in names]
            xs = [k + (i - (len(LATENCY_FIGURES) - 1) / 2) * width for k in range(len(names))]
            bars = ax.bar(xs, values, width, label=label, color=f"C{i}")
            for b, v in zip(bars, values):
                if v:
                    ax.annotate(f"{v:,.0f}", (b.get_x() + b.get_width() / 2, v), ha="center", va="bottom",
                                fontsize=6, rotation=90, xytext=(0, 2), textcoords="offset points")
        top = max([row["clients"][c]["p999_us"] or 0 for c in names] + [1])
        ax.set_ylim(bottom=0, top=top * 1.2)
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, fontsize=7, rotation=20)
        ax.set_title(f"{row['job']}: round trip, µs (median of {meta['repeats']} rounds)")
        ax.set_ylabel("µs")
        ax.grid(axis="y", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"RabbitMQ over STOMP, loopback, {meta['size']} B, one in flight "
                 f"(load {meta['load_before'].split()[0]} -> {meta['load_after'].split()[0]})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_latency_outputs(args, meta, runs):
    names, jobs = list(meta["clients"]), meta["jobs"]
    rows = summarise_latency(runs, names, jobs)
    save_results(args, meta, runs, rows, latency_markdown(rows, names, meta),
                 lambda path: latency_plot(rows, names, path, meta))


def main_latency(args, argv):
    if args.from_json:
        with open(args.from_json) as f:
            recorded = json.load(f)
        write_latency_outputs(args, recorded["meta"], recorded["runs"])
        return 0
    commands = client_commands(args, {**CLIENTS, **LATENCY_CLIENTS})
    names = [c for c in args.latency_clients.split(",") if c]
    jobs = [j for j in args.latency_jobs.split(",") if j]
    unknown = [c for c in names if c not in commands]
    if unknown or not names or any(j not in LATENCY_JOBS for j in jobs) or not jobs:
        raise SystemExit(f"compare: bad --latency-clients or --latency-jobs ({', '.join(unknown)})")
    if args.latency_count < 1 or args.warmup < 0 or args.latency_size < 0:
        raise SystemExit("compare: --latency-count must be positive, --warmup and --latency-size not negative")
    clients = {}
    for c in names:
        client = Client(c, commands[c], os.path.abspath(args.build_dir), args.run_timeout,
                        os.path.abspath(args.node_dir), stream=False)
        if c.endswith("-tls"):
            client.port_shift = -50000
        client.check()
        if args.latency_client_cpus:
            client.argv = ["taskset", "-c", args.latency_client_cpus] + client.argv
        clients[c] = client

    node = Node(args.node_dir, args.port)
    node.ensure_running()
    started = datetime.datetime.now().isoformat(timespec="seconds")
    runs = []
    try:
        if args.latency_broker_cpus:
            pin_node(node, args.latency_broker_cpus)
        load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
        tag = uuid.uuid4().hex[:6]
        for rep in range(args.repeats):
            for job in jobs:
                order = names[rep % len(names):] + names[:rep % len(names)]
                for name in order:
                    queue = f"bench-{tag}-{rep}-{job}-{name.replace('.', '')}"
                    result = clients[name].run(job, node.port, queue, args.latency_count, args.latency_size,
                                               ["--warmup", str(args.warmup)])
                    node.delete_queue(queue)
                    run = {"client_name": name, "repeat": rep, "job": job}
                    for key in ("median_us", "p99_us", "p999_us", "mean_us", "max_us", "msgs_per_s", "seconds",
                                "cpu_us_per_msg", "peak_rss_kib"):
                        run[key] = result.get(key) if result else None
                    runs.append(run)
                    log(f"rep {rep + 1}/{args.repeats} {job:<4} {name:<19} "
                        + ("failed" if result is None else
                           f"median {result['median_us']:7.1f} µs, p99 {result['p99_us']:7.1f}, "
                           f"p99.9 {result['p999_us']:7.1f}"))
    finally:
        if node.started_here and not args.keep_node:
            node.stop()
    meta = run_meta(started, args.repeats, load_before, argv, port=args.port, jobs=jobs, count=args.latency_count,
                    warmup=args.warmup, size=args.latency_size, broker_cpus=args.latency_broker_cpus,
                    client_cpus=args.latency_client_cpus, clients={c: " ".join(clients[c].argv) for c in names},
                    goals=LATENCY_GOALS)
    write_latency_outputs(args, meta, runs)
    return 1 if any(r["median_us"] is None for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
