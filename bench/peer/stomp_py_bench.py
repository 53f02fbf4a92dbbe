#!/usr/bin/python3
"""The raw ceiling's two jobs done with stomp.py, the way its users write them.

stomp.py (Debian python3-stomp) is a peer client here: the figure a typical
Python program reaches, measured on the same broker and the same jobs as
bench_raw_ceiling, with the same command line and the same one-line JSON
output, so that the comparison driver can run either.

    stomp_py_bench.py publish --port P --destination /queue/NAME --count N --size B
                              [--stream] [--persistent] [--receipts] [--window W] [--timeout S]
    stomp_py_bench.py consume --port P --destination /queue/NAME --count N --size B
                              [--stream] [--prefetch P] [--timeout S]
    ... [--activemq]: the broker is ActiveMQ, whose prefetch bound is the
    SUBSCRIBE header "activemq.prefetchSize" (it ignores "prefetch-count").
    stomp_py_bench.py ping|rpc --port P --destination /queue/NAME --count N --size B [--warmup W]
    ... [--tls-dir DIR]: over TLS with DIR's ca.pem, client.pem and client.key

ping and rpc time round trips, one message in flight, after W warm-up ones
(default 1000): ping sends to the queue its connection consumes; rpc sends
each request with a reply-to temporary queue to a service on a second
connection, whose listener answers there (TCP_NODELAY set on both sockets,
which stomp.py leaves unset). The main thread sends and waits for
the answer its listener hands over; every message with an ack header is
acknowledged on its own (client-individual).

The passcode comes from OSTREL_DEFAULT_PASSWORD (the private node's setting),
never from the command line. Exit code 0 with one JSON line on success, 1 on a
failure, 3 when the watchdog ends a run that outlived its time limit.
"""
import argparse
import ipaddress
import json
import math
import os
import queue
import resource
import socket
import sys
import threading
import time

import stomp

DEFAULT_PASSCODE = "lapis"


def loopback_only(host):
    """Benchmarks talk to the private node on this machine and nowhere else."""
    try:
        infos = socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP)
    except socket.gaierror as e:
        raise SystemExit(f"stomp_py_bench: cannot resolve {host}: {e}")
    if not infos or not all(ipaddress.ip_address(i[4][0].split("%")[0]).is_loopback for i in infos):
        raise SystemExit(f"stomp_py_bench: {host} is not a loopback address")


def cpu_seconds():
    """User and system CPU time of the whole process (every thread) so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def body_of(size):
    return "".join(chr(ord("a") + i % 26) for i in range(size))


class BenchListener(stomp.ConnectionListener):
    """Receipts, errors and, when consuming, the messages with an ACK each."""

    def __init__(self, count=0, size=0):
        self.conn = None
        self.count = count
        self.size = size
        self.received = 0
        self.finished_at = None
        self.finished_cpu = None
        self.done = threading.Event()
        self.receipt_lock = threading.Condition()
        self.receipts = set()
        self.sent = 0
        self.failure = None

    def fail(self, text):
        if self.failure is None:
            self.failure = text
        self.done.set()
        with self.receipt_lock:
            self.receipt_lock.notify_all()

    def on_error(self, frame):
        message = frame.headers.get("message", "")
        self.fail(f"ERROR from the broker: {message} | {str(frame.body)[:500]}")

    def on_disconnected(self):
        if not self.done.is_set():
            self.fail("the broker closed the connection")

    def on_receipt(self, frame):
        with self.receipt_lock:
            self.receipts.add(frame.headers.get("receipt-id"))
            self.receipt_lock.notify_all()

    def _wait_until(self, done, deadline):
        """Waits under receipt_lock until done() holds; raises on a failure or at the deadline."""
        while not done():
            if self.failure is not None:
                raise RuntimeError(self.failure)
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("time limit reached")
            self.receipt_lock.wait(left)

    def wait_receipts_below(self, window, deadline):
        """Waits until fewer than window receipts are outstanding (sent counts the sends)."""
        with self.receipt_lock:
            self._wait_until(lambda: self.sent - len(self.receipts) < window, deadline)

    def wait_receipt(self, receipt, deadline):
        with self.receipt_lock:
            self._wait_until(lambda: receipt in self.receipts, deadline)
            self.receipts.discard(receipt)

    def on_message(self, frame):
        if self.received >= self.count:
            return
        if len(frame.body) != self.size:
            self.fail(f"message of {len(frame.body)} bytes, expected {self.size}")
            return
        self.received += 1
        if self.received == self.count:
            self.finished_at = time.perf_counter()
            self.finished_cpu = cpu_seconds()
        self.conn.ack(frame.headers["ack"])
        if self.received == self.count:
            self.done.set()


def publish(conn, listener, args, deadline):
    headers = {}
    if args.stream:
        headers["x-queue-type"] = "stream"
    if args.persistent:
        headers["persistent"] = "true"
    body = body_of(args.size)
    t0, cpu0 = time.perf_counter(), cpu_seconds()
    if args.receipts and args.window > 0:
        # Up to window sends await their receipts at once.
        for i in range(args.count):
            listener.wait_receipts_below(args.window, deadline)
            with listener.receipt_lock:
                listener.sent += 1
            conn.send(args.destination, body, content_type="text/plain", headers=headers, receipt=str(i))
        listener.wait_receipts_below(1, deadline)
    elif args.receipts:
        for i in range(args.count):
            conn.send(args.destination, body, content_type="text/plain", headers=headers, receipt=str(i))
            listener.wait_receipt(str(i), deadline)
    else:
        for _ in range(args.count - 1):
            conn.send(args.destination, body, content_type="text/plain", headers=headers)
        # The last one carries a receipt: the broker confirms in order, so its
        # RECEIPT means every message before it was accepted too.
        last = str(args.count - 1)
        conn.send(args.destination, body, content_type="text/plain", headers=headers, receipt=last)
        listener.wait_receipt(last, deadline)
    return time.perf_counter() - t0, cpu_seconds() - cpu0


def consume(conn, listener, args, deadline):
    headers = {"activemq.prefetchSize" if args.activemq else "prefetch-count": str(args.prefetch)}
    if args.stream:
        headers["x-queue-type"] = "stream"
        headers["x-stream-offset"] = "first"
    t0, cpu0 = time.perf_counter(), cpu_seconds()
    conn.subscribe(args.destination, id="0", ack="client-individual", headers=headers)
    if not listener.done.wait(max(0.0, deadline - time.monotonic())):
        raise RuntimeError(f"time limit reached after {listener.received} of {args.count} messages")
    if listener.failure is not None:
        raise RuntimeError(listener.failure)
    return listener.finished_at - t0, listener.finished_cpu - cpu0


class HandOver(stomp.ConnectionListener):
    """Hands each message to the thread waiting in take(), then acknowledges it."""

    def __init__(self):
        self.conn = None
        self.messages = queue.SimpleQueue()

    def on_message(self, frame):
        self.messages.put(frame)
        if "ack" in frame.headers:
            self.conn.ack(frame.headers["ack"])

    def on_error(self, frame):
        self.messages.put(RuntimeError(f"ERROR from the broker: {frame.headers.get('message', '')}"))

    def on_disconnected(self):
        self.messages.put(RuntimeError("the broker closed the connection"))

    def take(self, deadline):
        try:
            frame = self.messages.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise RuntimeError("time limit reached")
        if isinstance(frame, Exception):
            raise frame
        return frame


class Service(stomp.ConnectionListener):
    """Answers each request to its reply-to, then acknowledges it."""

    def __init__(self):
        self.conn = None
        self.failure = None

    def on_message(self, frame):
        reply_to = frame.headers.get("reply-to")
        if reply_to is None:
            self.failure = "a request without reply-to"
            return
        self.conn.send(reply_to, frame.body, content_type="text/plain")
        self.conn.ack(frame.headers["ack"])

    def on_error(self, frame):
        self.failure = f"ERROR from the broker: {frame.headers.get('message', '')}"


def percentile(samples, q):
    """Nearest rank of the sorted samples."""
    return samples[min(len(samples), max(1, math.ceil(q * len(samples)))) - 1]


def round_trips(args, deadline, send, waiter):
    """Warm-up and measured round trips: (seconds, latencies in µs)."""
    latencies = []
    start = None
    for i in range(args.warmup + args.count):
        if i == args.warmup:
            start = time.perf_counter()
        t0 = time.perf_counter()
        send()
        frame = waiter.take(deadline)
        t1 = time.perf_counter()
        if len(frame.body) != args.size:
            raise RuntimeError(f"message of {len(frame.body)} bytes, expected {args.size}")
        if i >= args.warmup:
            latencies.append((t1 - t0) * 1e6)
    return time.perf_counter() - start, latencies


def connect(args, passcode, listener):
    conn = stomp.Connection12([(args.host, args.port)], heartbeats=(0, 0), vhost="/", reconnect_attempts_max=1)
    if args.tls_dir:
        conn.set_ssl(for_hosts=[(args.host, args.port)], key_file=os.path.join(args.tls_dir, "client.key"),
                     cert_file=os.path.join(args.tls_dir, "client.pem"), ca_certs=os.path.join(args.tls_dir, "ca.pem"))
    listener.conn = conn
    conn.set_listener("bench", listener)
    conn.connect(args.login, passcode, wait=True)
    # stomp.py leaves Nagle's algorithm on, which holds a small frame written
    # right after another (a reply after an ACK) until the broker's delayed
    # TCP acknowledgement, tens of milliseconds: off, as a user measuring
    # round trips would have it.
    conn.transport.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def latency(args, passcode, deadline):
    body = body_of(args.size)
    waiter = HandOver()
    conns = [connect(args, passcode, waiter)]
    try:
        if args.job == "ping":
            conns[0].subscribe(args.destination, id="0", ack="client-individual", headers={"receipt": "subscribed"})
            send = lambda: conns[0].send(args.destination, body, content_type="text/plain")
        else:
            service = Service()
            conns.append(connect(args, passcode, service))
            conns[1].subscribe(args.destination, id="0", ack="client-individual")
            reply_to = {"reply-to": "/temp-queue/replies"}
            send = lambda: conns[0].send(args.destination, body, content_type="text/plain", headers=reply_to)
        seconds, latencies = round_trips(args, deadline, send, waiter)
        if args.job == "rpc" and service.failure:
            raise RuntimeError(f"the service failed: {service.failure}")
    finally:
        for conn in conns:
            try:
                conn.disconnect()
            except Exception:
                pass
    latencies.sort()
    return {
        "client": "stomp.py", "job": args.job, "n": args.count, "size": args.size, "warmup": args.warmup,
        "seconds": round(seconds, 6), "msgs_per_s": round(args.count / seconds, 1) if seconds > 0 else 0.0,
        "median_us": round(percentile(latencies, 0.5), 1), "p99_us": round(percentile(latencies, 0.99), 1),
        "p999_us": round(percentile(latencies, 0.999), 1), "mean_us": round(sum(latencies) / len(latencies), 1),
        "max_us": round(latencies[-1], 1),
    }


def parse_args(argv):
    p = argparse.ArgumentParser(description="stomp.py publish/consume benchmark")
    p.add_argument("job", choices=["publish", "consume", "ping", "rpc"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--destination", required=True)
    p.add_argument("--login", default="guest")
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--prefetch", type=int, default=100)
    p.add_argument("--timeout", type=int, default=120)
    p.add_argument("--stream", action="store_true")
    p.add_argument("--persistent", action="store_true")
    p.add_argument("--receipts", action="store_true")
    p.add_argument("--window", type=int, default=0)
    p.add_argument("--activemq", action="store_true")
    p.add_argument("--warmup", type=int, default=1000)
    p.add_argument("--tls-dir", default=None)
    args = p.parse_args(argv)
    if args.count < 1 or args.size < 0 or args.prefetch < 1 or args.timeout < 1 or args.window < 0 or \
            args.warmup < 0:
        p.error("count, prefetch and timeout must be positive, size not negative")
    return args


def main(argv):
    args = parse_args(argv)
    loopback_only(args.host)

    # Whatever hangs, the run ends by itself.
    def expire():
        print(f"stomp_py_bench {args.job}: killed by the watchdog after {args.timeout + 10} s", file=sys.stderr)
        os._exit(3)

    watchdog = threading.Timer(args.timeout + 10, expire)
    watchdog.daemon = True
    watchdog.start()

    deadline = time.monotonic() + args.timeout
    passcode = os.environ.get("OSTREL_DEFAULT_PASSWORD") or DEFAULT_PASSCODE
    if args.job in ("ping", "rpc"):
        try:
            result = latency(args, passcode, deadline)
        except Exception as e:  # a failed run reports why and exits non-zero
            print(f"stomp_py_bench {args.job}: {e}", file=sys.stderr)
            return 1
        print(json.dumps(result))
        return 0
    conn = stomp.Connection12([(args.host, args.port)], heartbeats=(0, 0), vhost="/", reconnect_attempts_max=1)
    listener = BenchListener(args.count, args.size)
    listener.conn = conn
    conn.set_listener("bench", listener)
    try:
        conn.connect(args.login, passcode, wait=True)
        if args.job == "publish":
            seconds, cpu = publish(conn, listener, args, deadline)
        else:
            seconds, cpu = consume(conn, listener, args, deadline)
    except Exception as e:  # a failed run reports why and exits non-zero
        print(f"stomp_py_bench {args.job}: {e}", file=sys.stderr)
        return 1
    finally:
        listener.done.set()
        try:
            if conn.is_connected():
                conn.disconnect()
        except Exception:
            pass
    print(json.dumps({
        "client": "stomp.py", "job": args.job, "n": args.count, "size": args.size,
        "persistent": args.persistent, "receipts": args.receipts, "prefetch": args.prefetch,
        "seconds": round(seconds, 6), "msgs_per_s": round(args.count / seconds, 1) if seconds > 0 else 0.0,
        "cpu_seconds": round(cpu, 6),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
