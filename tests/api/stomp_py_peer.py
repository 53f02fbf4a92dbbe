"""Another STOMP client (stomp.py) that sends, receives or answers messages
exactly as it is told, so that a test can compare every octet.

Usage, the password from STOMP_PY_PASSWORD (the user is guest):
  stomp_py_peer.py receive PORT DESTINATION COUNT
      prints the first COUNT messages of DESTINATION in the message format below
  stomp_py_peer.py send PORT DESTINATION FILE
      sends the messages FILE holds (the message format) to DESTINATION
  stomp_py_peer.py echo PORT DESTINATION COUNT
      answers COUNT requests of DESTINATION: to each request's reply-to goes its
      body and its headers as they came, but for the broker's own

Message format, one line each, every name, value and body in hexadecimal:
  MESSAGE             starts a message
  H NAME VALUE        a header (sent as it is: "content-length" too, as this
                      client writes none of its own)
  B BODY              the body; "B" alone is the empty body

Exits 0 when done; 1 on an ERROR frame or when 30 seconds pass first.
"""
import binascii
import os
import sys
import threading

import stomp

# What ActiveMQ adds to every MESSAGE; an echo leaves these out.
BROKER_HEADERS = {"message-id", "destination", "subscription", "ack", "expires", "priority", "timestamp",
                  "redelivered", "reply-to", "persistent"}
WAIT_SECONDS = 30


def unhex(text):
    return binascii.unhexlify(text.encode("ascii"))


def read_messages(path):
    messages = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "MESSAGE":
                messages.append(({}, b""))
            elif fields[0] == "H":
                messages[-1][0][unhex(fields[1]).decode("utf-8")] = \
                    unhex(fields[2] if len(fields) > 2 else "").decode("utf-8")
            elif fields[0] == "B":
                messages[-1] = (messages[-1][0], unhex(fields[1] if len(fields) > 1 else ""))
    return messages


def write_message(headers, body):
    lines = ["MESSAGE"]
    for name, value in headers.items():
        lines.append("H %s %s" % (name.encode("utf-8").hex(), value.encode("utf-8").hex()))
    lines.append("B " + body.hex())
    print("\n".join(lines), flush=True)


class Peer(stomp.ConnectionListener):
    def __init__(self, count=0):
        self.connection = None
        self.left = count
        self.messages = []
        self.failure = None
        self.echo = False
        self.done = threading.Event()

    def on_message(self, frame):
        if self.left <= 0:
            return
        if self.echo:
            reply_to = frame.headers.get("reply-to")
            if not reply_to:
                self.fail("a request without reply-to: %s" % frame.headers)
                return
            headers = {k: v for k, v in frame.headers.items() if k not in BROKER_HEADERS}
            self.connection.send(reply_to, frame.body, headers=headers)
        else:
            self.messages.append((dict(frame.headers), frame.body))
        self.left -= 1
        if self.left == 0:
            self.done.set()

    def on_receipt(self, frame):
        self.done.set()

    def on_error(self, frame):
        self.fail("ERROR %s %r" % (frame.headers, frame.body))

    def fail(self, text):
        if self.failure is None:
            self.failure = text
        self.done.set()


def main():
    job, port, destination, argument = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    # Bodies stay octets; only the headers a message is given carry a length.
    connection = stomp.Connection12([("127.0.0.1", port)], auto_decode=False, auto_content_length=False,
                                    heartbeats=(0, 0))
    peer = Peer(0 if job == "send" else int(argument))
    peer.connection = connection
    peer.echo = job == "echo"
    connection.set_listener("peer", peer)
    connection.connect("guest", os.environ["STOMP_PY_PASSWORD"], wait=True)
    if job == "send":
        messages = read_messages(argument)
        for i, (headers, body) in enumerate(messages):
            last = i + 1 == len(messages)
            # The broker confirms in order: the last receipt covers every send.
            connection.send(destination, body, headers=headers, **({"receipt": "sent"} if last else {}))
    else:
        connection.subscribe(destination, id="peer", ack="auto")
    finished = peer.done.wait(WAIT_SECONDS)
    connection.disconnect()
    for headers, body in peer.messages:
        write_message(headers, body)
    if peer.failure or not finished:
        print(peer.failure or "timed out", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
