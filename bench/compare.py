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
CLIENTS below or a --client NAME=COMMAND option.

    /usr/bin/python3 bench/compare.py [--port 61633] [--repeats 5] [--count 10000] ...

Outputs (in --out-dir, default bench/results): compare.md, compare.json, compare.png.
"""
import argparse
import datetime
import json
import os
import platform
import shlex
import socket
import statistics
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RABBITMQ_SCRIPT = os.path.join(ROOT, "scripts", "rabbitmq")
RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"

# name -> command; {build} is the CMake build folder, {root} the repository.
CLIENTS = {
    "raw": "{build}/bench/ceiling/bench_raw_ceiling",
    "stomp.py": "/usr/bin/python3 {root}/bench/peer/stomp_py_bench.py",
    # "ostrel": "{build}/bench/ostrel/bench_ostrel_client",
}
BASELINE = "raw"

MODES = {
    "non-persistent": [],
    "persistent+receipts": ["--persistent", "--receipts"],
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
        subprocess.run([RABBITMQ_SCRIPT, "start", self.dir, str(self.port)], check=True, timeout=180)
        self.started_here = True

    def stop(self):
        log("stopping the node")
        subprocess.run([RABBITMQ_SCRIPT, "stop", self.dir], check=False, timeout=120)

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


class Client:
    def __init__(self, name, command, build, run_timeout):
        self.name = name
        self.argv = shlex.split(command.format(build=build, root=ROOT))
        self.run_timeout = run_timeout

    def check(self):
        exe = self.argv[0]
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            raise SystemExit(f"compare: client {self.name}: {exe} is missing (build it first)")
        for arg in self.argv[1:]:
            if arg.endswith(".py") and not os.path.isfile(arg):
                raise SystemExit(f"compare: client {self.name}: {arg} is missing")

    def run(self, job, port, queue, count, size, extra):
        """One bounded run; the result's JSON, or None with the reason logged."""
        argv = self.argv + [job, "--port", str(port), "--destination", f"/queue/{queue}", "--stream",
                            "--count", str(count), "--size", str(size), "--prefetch", "100",
                            "--timeout", str(self.run_timeout)] + extra
        try:
            # The client stops itself at its --timeout; the kill is the backstop.
            r = subprocess.run(argv, capture_output=True, text=True, timeout=self.run_timeout + 30)
        except subprocess.TimeoutExpired:
            log(f"{self.name} {job}: killed after {self.run_timeout + 30} s")
            return None
        if r.returncode != 0:
            log(f"{self.name} {job} failed ({r.returncode}): {r.stderr.strip()[-400:]}")
            return None
        try:
            result = json.loads(r.stdout.strip().splitlines()[-1])
            float(result["msgs_per_s"])
            return result
        except (IndexError, ValueError, KeyError, TypeError):
            log(f"{self.name} {job}: unreadable output {r.stdout[-300:]!r}")
            return None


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
                    rates = [r["msgs_per_s"] for r in runs
                             if r["client_name"] == c and r["size"] == size and r["mode"] == mode
                             and r["job"] == job and r["msgs_per_s"] is not None]
                    n = next((r["n"] for r in runs if r["size"] == size and r["mode"] == mode), None)
                    row["n"] = n
                    row["clients"][c] = {
                        "median": statistics.median(rates) if rates else None,
                        "min": min(rates) if rates else None,
                        "max": max(rates) if rates else None,
                        "runs": len(rates),
                    }
                base = row["clients"].get(BASELINE, {}).get("median")
                for c in clients:
                    med = row["clients"][c]["median"]
                    row["clients"][c]["ratio"] = (med / base) if (med is not None and base) else None
                rows.append(row)
    return rows


def fmt_rate(v):
    return "failed" if v is None else f"{v:,.0f}"


def markdown(rows, clients, meta):
    others = [c for c in clients if c != BASELINE]
    head = ["size", "sends", "job", "N"] + [f"{c} msgs/s" for c in clients] + \
           ([f"{c} / {BASELINE}" for c in others] if BASELINE in clients else [])
    lines = [f"Median of {meta['repeats']} runs each; stream queue, client-individual ACK per message, "
             f"prefetch 100; {meta['started']}, load average {meta['load_before']} before and "
             f"{meta['load_after']} after.", "",
             "| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for row in rows:
        cells = [size_label(row["size"]), row["mode"], row["job"], str(row["n"])]
        for c in clients:
            s = row["clients"][c]
            text = fmt_rate(s["median"])
            if s["median"] is not None and s["runs"] < meta["repeats"]:
                text += f" ({s['runs']} runs)"
            cells.append(text)
        if BASELINE in clients:
            for c in others:
                ratio = row["clients"][c]["ratio"]
                cells.append("-" if ratio is None else f"{ratio:.0%}")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def plot(rows, clients, path, meta):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(13, 5), sharey=True)
    for ax, job in zip(axes, ("publish", "consume")):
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
        ax.set_title(f"{job} (median of {meta['repeats']})")
        ax.grid(axis="y", alpha=0.3, which="both")
    # Room above the tallest bar for its rotated label.
    top = max((c["median"] or 0) for r in rows for c in r["clients"].values())
    if top > 0:
        axes[0].set_ylim(top=top * 3)
    axes[0].set_ylabel("messages/s (log scale)")
    axes[0].legend()
    fig.suptitle("Stream queue on RabbitMQ over STOMP, loopback: clients against the raw-socket ceiling")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=61633, help="STOMP port of the private node")
    p.add_argument("--node-dir", default=os.path.join(ROOT, "build", "rmq-bench"),
                   help="the node's state folder (started there if the port is free)")
    p.add_argument("--keep-node", action="store_true", help="leave a node started here running")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    p.add_argument("--clients", default="raw,stomp.py", help="comma-separated names from CLIENTS / --client")
    p.add_argument("--client", action="append", default=[], metavar="NAME=COMMAND",
                   help="add or replace a client command")
    p.add_argument("--sizes", default="20,1024,65536", help="message body sizes in bytes")
    p.add_argument("--modes", default=",".join(MODES), help="comma-separated: " + ", ".join(MODES))
    p.add_argument("--count", type=int, default=10000, help="messages per run below 64 KiB")
    p.add_argument("--count-large", type=int, default=1000, help="messages per run of 64 KiB and more")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--run-timeout", type=int, default=300, help="seconds one client run may take")
    p.add_argument("--out-dir", default=os.path.join(ROOT, "bench", "results"))
    p.add_argument("--name", default="compare", help="base name of the output files")
    args = p.parse_args(argv)
    if args.repeats < 1 or args.count < 1 or args.count_large < 1 or args.run_timeout < 10:
        p.error("repeats and counts must be positive, run-timeout at least 10 s")
    return args


def main(argv):
    args = parse_args(argv)
    commands = dict(CLIENTS)
    for entry in args.client:
        name, sep, command = entry.partition("=")
        if not sep or not name or not command:
            raise SystemExit(f"compare: --client wants NAME=COMMAND, got {entry!r}")
        commands[name] = command
    names = [c for c in args.clients.split(",") if c]
    unknown = [c for c in names if c not in commands]
    if unknown:
        raise SystemExit(f"compare: unknown client(s) {', '.join(unknown)}")
    clients = {c: Client(c, commands[c], os.path.abspath(args.build_dir), args.run_timeout) for c in names}
    for c in clients.values():
        c.check()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    modes = [m for m in args.modes.split(",") if m]
    if any(m not in MODES for m in modes) or any(s < 0 for s in sizes):
        raise SystemExit("compare: bad --modes or --sizes")

    node = Node(args.node_dir, args.port)
    node.ensure_running()
    started = datetime.datetime.now().isoformat(timespec="seconds")
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
    runs = []
    try:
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
                                         "seconds": result["seconds"] if result else None})
                            log(f"rep {rep + 1}/{args.repeats} {size_label(size):>6} {mode:<20} {name:<9} "
                                f"{job:<8} {fmt_rate(rate):>10} msgs/s")
                            if result is None:
                                break  # nothing to consume from a failed publish
                        node.delete_queue(queue)
    finally:
        if node.started_here and not args.keep_node:
            node.stop()

    meta = {"started": started, "repeats": args.repeats, "load_before": load_before,
            "load_after": " ".join(f"{x:.1f}" for x in os.getloadavg()),
            "machine": {"cpus": os.cpu_count(), "kernel": platform.release(), "python": platform.python_version()},
            "port": args.port, "count": args.count, "count_large": args.count_large, "sizes": sizes,
            "modes": modes, "clients": {c: " ".join(clients[c].argv) for c in names}, "baseline": BASELINE,
            "command": " ".join(shlex.quote(a) for a in [sys.executable, os.path.relpath(__file__, ROOT)] + argv)}
    rows = summarise(runs, names, sizes, modes)
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    with open(base + ".json", "w") as f:
        json.dump({"meta": meta, "summary": rows, "runs": runs}, f, indent=1)
    table = markdown(rows, names, meta)
    with open(base + ".md", "w") as f:
        f.write(f"Command: `{meta['command']}`\n\n" + table)
    plot(rows, names, base + ".png", meta)
    print(table)
    log(f"wrote {base}.md, {base}.json and {base}.png")
    failed = sum(1 for r in runs if r["msgs_per_s"] is None)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
