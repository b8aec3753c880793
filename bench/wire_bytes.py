#!/usr/bin/env python3
"""Bytes on the wire per cycle: the agent over MQTT 3.1.1 and over MQTT 5
with topic aliases, side by side, against one mosquitto on 127.0.0.1.

A relay between the agent and the broker counts every byte both ways and
reads the agent's PUBLISH packets, so a cycle is the stretch between two
cpu/usage figures. The first cycles (the connection, the status, the aliases
being set up) are left out; the figure is the mean of the steady cycles.

    python3 bench/wire_bytes.py                      # build/kavro-metrics, 12 cycles each
    AGENT=/path/to/kavro-metrics CYCLES=20 python3 bench/wire_bytes.py

The host name has 24 characters, as fleets name their hosts
("build-server-eu-west-017"); mosquitto is given max_topic_alias 64, more
than the agent's topics per cycle (its default of 10 would alias only ten).
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT = os.environ.get("AGENT", os.path.join(os.path.dirname(__file__), "..", "build",
                                              "kavro-metrics"))
CYCLES = int(os.environ.get("CYCLES", "12"))
HOST = "build-server-eu-west-017"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Counts bytes both ways and stamps the agent's cpu/usage PUBLISHes."""

    def __init__(self, target):
        self.target = target
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.total = 0
        self.marks = []  # total bytes at each cpu/usage PUBLISH
        self.parse = bytearray()
        self.aliases = {}
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(u, c, False), daemon=True).start()

    def pump(self, src, dst, outgoing):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    self.total += len(data)
                    if outgoing:
                        self.parse.extend(data)
                        self.scan()
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def scan(self):
        data = self.parse
        at = 0
        while at + 2 <= len(data):
            length, shift, pos = 0, 0, at + 1
            while pos < len(data):
                b = data[pos]
                pos += 1
                length |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            else:
                break
            if pos + length > len(data):
                break
            if data[at] >> 4 == 3:
                tlen = int.from_bytes(data[pos:pos + 2], "big")
                topic = data[pos + 2:pos + 2 + tlen].decode()
                if topic == "" and b"\x23" in data[pos:pos + length]:
                    # 5 by alias: the alias follows property 0x23.
                    p = data.index(b"\x23", pos + 4) + 1
                    topic = self.aliases.get(int.from_bytes(data[p:p + 2], "big"), "")
                elif b"\x23" in data[pos + 2 + tlen:pos + 2 + tlen + 8]:
                    p = data.index(b"\x23", pos + 2 + tlen) + 1
                    self.aliases[int.from_bytes(data[p:p + 2], "big")] = topic
                if topic.endswith("/cpu/usage"):
                    self.marks.append(self.total)
            at = pos + length
        del data[:at]


def measure(version):
    work = tempfile.mkdtemp(prefix="kavro-wire-")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nmax_topic_alias 64\nallow_anonymous true\n")
        if os.geteuid() == 0:
            f.write("user root\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    relay = Relay(port)
    agent = subprocess.Popen([AGENT, "-config", "", "-broker", f"tcp://127.0.0.1:{relay.port}",
                              "-interval", "1", "-host", HOST, "-mqtt-version", version],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + CYCLES + 15
    while time.monotonic() < end:
        with relay.lock:
            if len(relay.marks) >= CYCLES + 1:
                break
        time.sleep(0.2)
    agent.terminate()
    agent.wait(10)
    broker.terminate()
    broker.wait(10)
    with relay.lock:
        marks = list(relay.marks)
    steady = marks[2:]
    if len(steady) < 2:
        sys.exit(f"too few cycles over {version}: {len(marks)}")
    return (steady[-1] - steady[0]) / (len(steady) - 1), len(steady) - 1


def main():
    old, n_old = measure("3.1.1")
    new, n_new = measure("5")
    print(f"host name of {len(HOST)} characters; bytes both ways per cycle, steady cycles")
    print(f"  MQTT 3.1.1:              {old:8.0f}  ({n_old} cycles)")
    print(f"  MQTT 5, topic aliases:   {new:8.0f}  ({n_new} cycles)")
    print(f"  ratio 5 / 3.1.1:         {new / old:8.2f}")


if __name__ == "__main__":
    main()
