"""The window road against the broker's ceiling, in one run on one node.

Runs bench_window_road paced (latency of a window that keeps up) and as a
burst (events/s through all four views), then reads the burst's stream with
four raw clients at once, each acknowledging every message with the window's
prefetch: the most the broker delivers for four acknowledged stream
subscriptions, in events/s and deliveries/s. Prints one summary and the
ratio of the window's burst to that ceiling; --json writes every figure.

  /usr/bin/python3 bench/app_rabbitmq/window_road.py --port 61653 [--build build/release]
      [--rate 500] [--paced-count 5000] [--burst-count 20000] [--repeats 3] [--json FILE]

Needs a node on 127.0.0.1 (scripts/rabbitmq start DIR PORT); the password
comes from OSTREL_DEFAULT_PASSWORD, as everywhere else. Every program it
starts stops itself at its own time-out; the script kills one 30 s later.
"""
import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

EVENT_SIZE = 23  # both texts the window road publishes have 23 octets
PREFETCH = 10    # as the window's subscriptions
VIEWS = 4


def run(command, timeout):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr.strip()))
    return json.loads(result.stdout.strip().splitlines()[-1])


def road(build, port, count, rate):
    command = [str(build / "bench/app_rabbitmq/bench_window_road"), "--port", str(port), "--count", str(count)]
    if rate:
        command += ["--rate", str(rate)]
    return run(command, 330)


def ceiling(build, port, stream, count):
    """Four raw consumers started together on the whole stream."""
    command = [str(build / "bench/ceiling/bench_raw_ceiling"), "consume", "--port", str(port),
               "--destination", "/queue/" + stream, "--stream", "--count", str(count),
               "--size", str(EVENT_SIZE), "--prefetch", str(PREFETCH), "--timeout", "300"]
    readers = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(VIEWS)]
    seconds = []
    for reader in readers:
        out, err = reader.communicate(timeout=330)
        if reader.returncode != 0:
            sys.exit("raw consumer failed: " + err.strip())
        seconds.append(json.loads(out.strip().splitlines()[-1])["seconds"])
    slowest = max(seconds)
    return {"seconds": slowest, "events_per_s": count / slowest, "deliveries_per_s": VIEWS * count / slowest}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--build", type=Path, default=Path("build/release"))
    parser.add_argument("--rate", type=int, default=500)
    parser.add_argument("--paced-count", type=int, default=5000)
    parser.add_argument("--burst-count", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    runs = []
    for repeat in range(args.repeats):
        paced = road(args.build, args.port, args.paced_count, args.rate)
        burst = road(args.build, args.port, args.burst_count, 0)
        top = ceiling(args.build, args.port, burst["stream"], args.burst_count)
        runs.append({"paced": paced, "burst": burst, "ceiling": top,
                     "ratio": burst["events_per_s"] / top["events_per_s"]})
        print("run %d: paced %d/s median %.2f ms p99 %.2f ms; burst %.0f events/s; ceiling %.0f events/s "
              "(%.0f deliveries/s); burst/ceiling %.2f"
              % (repeat + 1, args.rate, paced["median_ms"], paced["p99_ms"], burst["events_per_s"],
                 top["events_per_s"], top["deliveries_per_s"], runs[-1]["ratio"]))

    def median(pick):
        return statistics.median(pick(r) for r in runs)
    summary = {
        "rate": args.rate, "paced_count": args.paced_count, "burst_count": args.burst_count,
        "repeats": args.repeats,
        "paced_median_ms": median(lambda r: r["paced"]["median_ms"]),
        "paced_p99_ms": median(lambda r: r["paced"]["p99_ms"]),
        "burst_events_per_s": median(lambda r: r["burst"]["events_per_s"]),
        "ceiling_events_per_s": median(lambda r: r["ceiling"]["events_per_s"]),
        "ceiling_deliveries_per_s": median(lambda r: r["ceiling"]["deliveries_per_s"]),
        "ratio": median(lambda r: r["ratio"]),
    }
    print("median of %d: paced %d/s median %.2f ms (p99 %.2f ms); burst %.0f events/s; ceiling %.0f events/s "
          "(%.0f deliveries/s); burst/ceiling %.2f"
          % (args.repeats, args.rate, summary["paced_median_ms"], summary["paced_p99_ms"],
             summary["burst_events_per_s"], summary["ceiling_events_per_s"], summary["ceiling_deliveries_per_s"],
             summary["ratio"]))
    if args.json:
        args.json.write_text(json.dumps({"summary": summary, "runs": runs}, indent=2) + "\n")


if __name__ == "__main__":
    main()
