"""Answers requests on a queue, as a service written with another STOMP client.

Usage: stomp_py_reply.py PORT QUEUE COUNT; the password comes from
STOMP_PY_PASSWORD, the user is guest. Subscribes to /queue/QUEUE, and for
each request sends the text "reply to " and its body to the request's "reply-to", with
its "correlation-id" and a "seen-reply-to" header naming the reply-to it got.
Exits 0 once COUNT requests are answered; non-zero on an ERROR frame, a
request without reply-to, or when 30 seconds pass first.
"""
import os
import sys
import threading

import stomp


class Service(stomp.ConnectionListener):
    def __init__(self, connection, count):
        self.connection = connection
        self.left = count
        self.failure = None
        self.done = threading.Event()

    def on_message(self, frame):
        reply_to = frame.headers.get("reply-to")
        if not reply_to:
            self.failure = "a request without reply-to: %s" % frame.headers
            self.done.set()
            return
        self.connection.send(reply_to, "reply to " + frame.body, content_type="text/plain",
                             headers={"correlation-id": frame.headers.get("correlation-id", ""),
                                      "seen-reply-to": reply_to})
        self.left -= 1
        if self.left == 0:
            self.done.set()

    def on_error(self, frame):
        self.failure = "ERROR %s %s" % (frame.headers, frame.body)
        self.done.set()


def main():
    port, queue, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    # Text without "content-length", as ActiveMQ tells a text message.
    connection = stomp.Connection([("127.0.0.1", port)], auto_content_length=False)
    service = Service(connection, count)
    connection.set_listener("service", service)
    connection.connect("guest", os.environ["STOMP_PY_PASSWORD"], wait=True)
    connection.subscribe("/queue/" + queue, id="service", ack="auto")
    finished = service.done.wait(30)
    connection.disconnect()
    if service.failure or not finished:
        print(service.failure or "timed out", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
