#!/usr/bin/env python3
"""A running velmar-web as an operator's page and Prometheus meet it, through
its signals: a page stays open across SIGHUP with a new token, /metrics
answers the new token in Prometheus' text format (read by Prometheus' own
parser), and SIGTERM closes the page with 1001 "velmar-web stopped" within
its bound. Standard library and python3-prometheus-client only.

    package_web_signals.py ADDR PORT PID TOKEN_FILE

Prints what it found; exits 0 when all held, 1 with the reason otherwise.
"""

import base64
import os
import signal
import socket
import struct
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

WAIT_S = 10
STOP_BOUND_S = 4  # the service's TimeoutStopSec: the server's own 2 s and a margin
NEW_TOKEN = "velmar-package-test-new-token-9876543210"


class Failed(Exception):
    pass


def connect(addr, port):
    sock = socket.create_connection((addr, port), timeout=WAIT_S)
    sock.settimeout(WAIT_S)
    return sock


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def http_get(addr, port, target, token):
    sock = connect(addr, port)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n"
                  "Connection: close\r\n\r\n" % (target, addr, port, token)).encode())
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n")[0], body.decode()


class Page:
    """The page's WebSocket, as far as this check needs it: the handshake,
    and frames read until a close."""

    def __init__(self, addr, port, token):
        self.sock = connect(addr, port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://%s:%d\r\n"
                           "Authorization: Bearer %s\r\n\r\n" % (addr, port, key, addr, port, token)).encode())
        head, self.buffer = read_head(self.sock)
        if not head.startswith("HTTP/1.1 101"):
            raise Failed("the page's WebSocket was not opened: " + head.split("\r\n")[0])

    def _need(self, count):
        while len(self.buffer) < count:
            piece = self.sock.recv(65536)
            if not piece:
                raise EOFError
            self.buffer += piece

    def frame(self):
        """The next frame: (opcode, payload)."""
        self._need(2)
        opcode, length = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        start = 2
        if length == 126:
            self._need(4)
            length, start = struct.unpack(">H", self.buffer[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, start = struct.unpack(">Q", self.buffer[2:10])[0], 10
        self._need(start + length)
        payload = self.buffer[start:start + length]
        self.buffer = self.buffer[start + length:]
        return opcode, payload

    def frames_for(self, seconds):
        """The opcodes of the frames that come within seconds."""
        opcodes = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                opcodes.append(self.frame()[0])
            except (socket.timeout, TimeoutError):
                break
            except EOFError:
                opcodes.append("end")
                break
        self.sock.settimeout(WAIT_S)
        return opcodes

    def close_frame(self):
        """The close frame's code and reason, however many messages before it."""
        while True:
            opcode, payload = self.frame()
            if opcode == 0x8:
                return struct.unpack(">H", payload[:2])[0], payload[2:].decode()


def main():
    addr, port, pid, token_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(token_file) as f:
        old_token = f.read().strip()
    page = Page(addr, port, old_token)
    if page.frame()[0] != 0x1:
        raise Failed("the page's first message is not its screen")

    with open(token_file, "w") as f:
        f.write(NEW_TOKEN + "\n")
    os.kill(pid, signal.SIGHUP)
    time.sleep(0.5)
    opcodes = page.frames_for(1)
    if 0x8 in opcodes or "end" in opcodes:
        raise Failed("SIGHUP closed the page")
    print("SIGHUP with a new token: the page stays open")
    status, _ = http_get(addr, port, "/metrics", old_token)
    if status != "HTTP/1.1 401 Unauthorized":
        raise Failed("/metrics with the old token: " + status)
    status, text = http_get(addr, port, "/metrics", NEW_TOKEN)
    if status != "HTTP/1.1 200 OK":
        raise Failed("/metrics with the new token: " + status)
    samples = {sample.name: sample.value for family in text_string_to_metric_families(text)
               for sample in family.samples}
    if samples.get("velmar_web_sessions") != 1 or samples.get("velmar_web_pages") != 1:
        raise Failed("/metrics does not count the open page:\n" + text)
    print("/metrics answers the new token, read by Prometheus' parser: %d samples" % len(samples))

    start = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    code, reason = page.close_frame()
    if (code, reason) != (1001, "velmar-web stopped"):
        raise Failed("SIGTERM closed the page with %d %r" % (code, reason))
    while time.monotonic() - start < STOP_BOUND_S:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        raise Failed("velmar-web was still running %d s after SIGTERM" % STOP_BOUND_S)
    print("SIGTERM: the page was told (1001 velmar-web stopped) and velmar-web ended in %.1f s"
          % (time.monotonic() - start))


if __name__ == "__main__":
    try:
        main()
    except (Failed, OSError, EOFError) as error:
        print("FAILED: %s" % error)
        sys.exit(1)
