"""Publishes bodies into a RabbitMQ stream as another STOMP client does.

stomp.py sends each body with a content-length header and no content-type.
Usage: stomp_py_publish.py PORT QUEUE HEXBODY...; the password comes from
STOMP_PY_PASSWORD, the user is guest. Waits for a receipt of every SEND and
exits non-zero when one does not come within 10 seconds.
"""
import os
import sys
import threading

import stomp


class Receipts(stomp.ConnectionListener):
    def __init__(self, expected):
        self.expected = set(expected)
        self.done = threading.Event()
        self.lock = threading.Lock()

    def on_receipt(self, frame):
        with self.lock:
            self.expected.discard(frame.headers.get("receipt-id"))
            if not self.expected:
                self.done.set()

    def on_error(self, frame):
        sys.stderr.write("ERROR frame: %s %s\n" % (frame.headers, frame.body))


def main():
    port, queue = int(sys.argv[1]), sys.argv[2]
    bodies = [bytes.fromhex(text) for text in sys.argv[3:]]
    receipts = Receipts("send-%d" % i for i in range(len(bodies)))
    connection = stomp.Connection([("127.0.0.1", port)])
    connection.set_listener("receipts", receipts)
    connection.connect("guest", os.environ["STOMP_PY_PASSWORD"], wait=True)
    for i, body in enumerate(bodies):
        connection.send("/queue/" + queue, body, headers={"x-queue-type": "stream", "receipt": "send-%d" % i})
    ok = receipts.done.wait(10)
    connection.disconnect()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
