#!/usr/bin/python3
"""Runs bench_receive_faults of one or more builds, one after the other, and
writes results/receive-faults.{json,md}: every case's JSON line per build,
and a table per job with the builds side by side (the text above the first
table of an existing .md is kept).

    receive_faults.py --build after=build/release/bench/receive_faults/bench_receive_faults \
                      --build before=/path/to/old/bench_receive_faults [-- extra arguments]
"""
import argparse
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE.parent / "results"

# job: the columns of its table (field, heading)
COLUMNS = {
    "close_with_listener": [("n", "connections"), ("stop_median_ms", "Stop median ms"),
                            ("stop_max_ms", "Stop max ms"), ("close_median_ms", "Close median ms"),
                            ("close_p90_ms", "Close p90 ms"), ("close_max_ms", "Close max ms"),
                            ("close_total_s", "all Closes s")],
    "endless_body": [("limit", "limit"), ("content_length", "content-length"), ("sent_mib", "sent MiB"),
                     ("peak_growth_mib", "peak RSS growth MiB"), ("seconds", "until the error s"),
                     ("error", "error")],
    "dribbled_connected": [("connect_timeout_ms", "connect time-out ms"), ("start_ms", "Start ms"),
                           ("error", "error")],
    "dribbled_message": [("calls", "Receive(500) calls"), ("receive_median_ms", "Receive median ms"),
                         ("receive_max_ms", "Receive max ms"), ("until_error_ms", "until the error ms"),
                         ("error", "error")],
    "deaf_broker_send": [("send_timeout_ms", "send time-out ms"), ("sends_before", "1 MiB sends before"),
                         ("failing_send_ms", "failing Send ms"), ("error", "error"),
                         ("second_writer_ms", "second writer ms"), ("second_error", "second writer's error"),
                         ("connected_after", "connected after")],
}


def cell(value):
    text = str(value).replace("|", "\\|").replace("\n", "\\n")
    return text if len(text) <= 90 else text[:90] + "..."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", required=True, help="NAME=PROGRAM")
    parser.add_argument("--name", default="receive-faults")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("rest", nargs="*")
    args = parser.parse_args()
    runs = {}
    for item in args.build:
        name, program = item.split("=", 1)
        command = [program] + args.rest
        print("running", " ".join(command), file=sys.stderr)
        out = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout, check=True).stdout
        runs[name] = {"command": command, "cases": [json.loads(line) for line in out.splitlines() if line.strip()]}
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{args.name}.json").write_text(json.dumps(runs, indent=2) + "\n")
    md = RESULTS / f"{args.name}.md"
    # What a reader wrote above the tables (commands, machine, reading) stays.
    kept = md.read_text().split("\n## ")[0] if md.exists() else f"# {args.name}\n"
    lines = [kept.rstrip("\n"), ""]
    for job, columns in COLUMNS.items():
        lines += [f"## {job}", "", "| build | " + " | ".join(h for _, h in columns) + " |",
                  "|---|" + "---|" * len(columns)]
        for name, run in runs.items():
            for case in run["cases"]:
                if case.get("job") == job:
                    lines.append(f"| {name} | " + " | ".join(cell(case.get(f, "")) for f, _ in columns) + " |")
        lines.append("")
    md.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
