"""Takes every message RabbitMQ queues hold, as another STOMP client does.

Usage: stomp_py_drain.py PORT QUEUE...; the password comes from
STOMP_PY_PASSWORD, the user is guest. Subscribes to each queue with
client-individual acknowledgement, acknowledges each message and prints one
line per message: its body, a space, and its "redelivered" header. Stops once
no message came for a second (at most 60 seconds in all); exits non-zero on an
ERROR frame.
"""
import os
import sys
import threading
import time

import stomp


class Drain(stomp.ConnectionListener):
    def __init__(self):
        self.lines = []
        self.last = time.monotonic()
        self.error = None
        self.lock = threading.Lock()
        self.connection = None

    def on_message(self, frame):
        with self.lock:
            self.lines.append("%s %s" % (frame.body, frame.headers.get("redelivered", "")))
            self.last = time.monotonic()
        self.connection.ack(frame.headers["message-id"], frame.headers["subscription"])

    def on_error(self, frame):
        self.error = "%s %s" % (frame.headers, frame.body)


def main():
    port, queues = int(sys.argv[1]), sys.argv[2:]
    drain = Drain()
    connection = stomp.Connection([("127.0.0.1", port)])
    drain.connection = connection
    connection.set_listener("drain", drain)
    connection.connect("guest", os.environ["STOMP_PY_PASSWORD"], wait=True)
    for i, queue in enumerate(queues):
        connection.subscribe("/queue/" + queue, id="drain-%d" % i, ack="client-individual")
    end = time.monotonic() + 60
    while time.monotonic() < end and drain.error is None:
        with drain.lock:
            if time.monotonic() - drain.last > 1.0:
                break
        time.sleep(0.05)
    connection.disconnect()
    with drain.lock:
        for line in drain.lines:
            print(line)
    if drain.error is not None:
        sys.stderr.write("ERROR frame: %s\n" % drain.error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
