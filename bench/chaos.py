#!/usr/bin/env python3
"""One agent, the durable store on, a list of three real mosquitto brokers
that are restarted (SIGTERM), frozen (SIGSTOP ... SIGCONT) and killed
(SIGKILL) at random for a few minutes.

What it checks, and prints:
  * every cycle is delivered: the cpu/usage figure of each 1 s cycle reaches
    at least one broker's durable subscriber. A cycle may only be missing
    when it fell within 3 s before a broker was killed: a broker that is
    killed loses what it acknowledged but had not yet passed on, which no
    client can prevent. Restarts and freezes must lose nothing.
  * publishing again soon after the last fault: from the moment every
    broker is up and thawed to the first cycle newer than that moment;
  * memory stays flat: VmRSS sampled every second, the last third against
    the middle one (the first holds the start's own growth);
  * the agent stops cleanly on SIGINT, with exit status 0, within 10 s;
  * its own figures (-self-metrics): nothing dropped, nothing given up.

usage: bench/chaos.py [--agent build/kavro-metrics] [--seconds 180]
                      [--calm 20] [--seed N] [--faults restart,freeze,kill]
Needs mosquitto and mosquitto_sub (mosquitto, mosquitto-clients). Every
process it starts listens on 127.0.0.1 only and is stopped by PID.
Exit status 0 when every check holds.
"""
import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "chaos"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, up, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                if up:
                    return True
        except OSError:
            if not up:
                return True
        time.sleep(0.05)
    return False


class Broker:
    def __init__(self, work, n):
        self.n = n
        self.port = free_port()
        self.dir = os.path.join(work, f"broker{n}")
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"persistence true\npersistence_location {self.dir}/\n"
                    "autosave_interval 1\nautosave_on_changes true\n"
                    "max_queued_messages 0\nmax_inflight_messages 0\n")
        self.log = open(os.path.join(self.dir, "broker.log"), "ab")
        self.proc = None
        self.frozen = False

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.conf],
                                     stdout=self.log, stderr=self.log)
        if not wait_port(self.port, True):
            raise RuntimeError(f"broker {self.n} did not listen on {self.port}")

    def stop(self, sig):
        if self.frozen:
            self.thaw()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)
        self.frozen = False


class Subscriber(threading.Thread):
    """A durable QoS 1 subscription (clean session off, fixed id) on one
    broker, started again whenever mosquitto_sub ends."""

    def __init__(self, broker, out):
        super().__init__(daemon=True)
        self.broker, self.out, self.done = broker, out, threading.Event()
        self.proc = None

    def run(self):
        with open(self.out, "ab") as out:
            while not self.done.is_set():
                self.proc = subprocess.Popen(
                    ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                     "-q", "1", "-c", "-i", f"chaos-sub-{self.broker.n}", "-v",
                     "-t", f"metrics/{HOST}/cpu/usage", "-t", f"metrics/{HOST}/agent/#"],
                    stdout=out, stderr=subprocess.DEVNULL)
                self.proc.wait()
                self.done.wait(0.3)

    def stop(self):
        self.done.set()
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default="build/kavro-metrics")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--calm", type=float, default=20)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--faults", default="restart,freeze,kill",
                    help="comma-separated: restart, freeze, kill")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    kinds = [k for k in a.faults.split(",") if k]
    if not kinds or any(k not in ("restart", "freeze", "kill") for k in kinds):
        ap.error("--faults takes restart, freeze and kill")
    print(f"seed {seed}: {a.seconds:.0f} s of faults, then {a.calm:.0f} s calm")

    work = tempfile.mkdtemp(prefix="kavro-chaos-")
    brokers = [Broker(work, n) for n in range(3)]
    subs = []
    agent = None
    try:
        for b in brokers:
            b.start()
        for b in brokers:
            s = Subscriber(b, os.path.join(work, f"sub{b.n}.txt"))
            s.start()
            subs.append(s)
        time.sleep(1.0)  # the durable subscriptions exist before the first cycle

        urls = ",".join(f"tcp://127.0.0.1:{b.port}" for b in brokers)
        agent_log = open(os.path.join(work, "agent.log"), "wb")
        agent = subprocess.Popen(
            [a.agent, "-config", "", "-broker", urls, "-host", HOST, "-interval", "1",
             "-offline-store-dir", os.path.join(work, "store"), "-self-metrics"],
            stdout=agent_log, stderr=agent_log)
        t0 = time.monotonic()
        rss = []  # (seconds since start, kB)
        kills = []  # wall-clock ms of each SIGKILL
        faults = {"restart": 0, "freeze": 0, "kill": 0}
        busy_until = [0.0] * 3  # per broker: when its fault ends
        pending = []  # (when, action, broker)
        next_sample = t0
        next_fault = t0 + 5
        end_faults = t0 + 5 + a.seconds

        while True:
            now = time.monotonic()
            if now >= next_sample:
                r = rss_kb(agent.pid)
                if r is not None:
                    rss.append((now - t0, r))
                next_sample += 1
            for p in [p for p in pending if p[0] <= now]:
                pending.remove(p)
                _, action, b = p
                if action == "thaw":
                    b.thaw()
                elif action == "start":
                    b.start()
            if now >= next_fault and now < end_faults:
                free = [b for b in brokers if busy_until[b.n] <= now]
                if free:
                    b = rnd.choice(free)
                    kind = rnd.choice(kinds)
                    faults[kind] += 1
                    if kind == "freeze":
                        hold = rnd.uniform(2, 10)
                        b.freeze()
                        pending.append((now + hold, "thaw", b))
                    else:
                        hold = rnd.uniform(0.5, 3)
                        if kind == "kill":
                            kills.append(time.time() * 1000)
                        b.stop(signal.SIGKILL if kind == "kill" else signal.SIGTERM)
                        pending.append((time.monotonic() + hold, "start", b))
                    busy_until[b.n] = time.monotonic() + hold + 0.5
                next_fault = now + rnd.uniform(1, 5)
            if now >= end_faults and not pending:
                break
            if agent.poll() is not None:
                print(f"FAIL: the agent ended during the faults (status {agent.returncode})")
                return 1
            time.sleep(0.05)

        last_fault_ms = time.time() * 1000
        time.sleep(a.calm)
        r = rss_kb(agent.pid)
        if r is not None:
            rss.append((time.monotonic() - t0, r))
        stop_at = time.monotonic()
        agent.send_signal(signal.SIGINT)
        try:
            status = agent.wait(timeout=10)
            stop_s = time.monotonic() - stop_at
        except subprocess.TimeoutExpired:
            agent.kill()
            status = agent.wait()
            stop_s = None
        time.sleep(2)  # what the brokers still pass on
    finally:
        for s in subs:
            s.stop()
        if agent and agent.poll() is None:
            agent.kill()
        for b in brokers:
            if b.proc and b.proc.poll() is None:
                b.stop(signal.SIGTERM)

    # cycles as received: the ts of each cpu/usage figure, and the agent's own last figures
    got, dup, own = {}, 0, {}
    for b in brokers:
        with open(os.path.join(work, f"sub{b.n}.txt"), errors="replace") as f:
            for line in f:
                topic, _, payload = line.partition(" ")
                try:
                    v = json.loads(payload)
                except ValueError:
                    continue
                if topic.endswith("/cpu/usage"):
                    if v["ts"] in got:
                        dup += 1
                    got[v["ts"]] = b.n
                elif "/agent/" in topic:
                    name = topic.rsplit("/", 1)[1]
                    if v["ts"] >= own.get(name, (0, 0))[0]:
                        own[name] = (v["ts"], v["value"])
    ok = True
    ts = sorted(got)
    missing, excused = [], []
    for x, y in zip(ts, ts[1:]):
        gap = round((y - x) / 1000.0) - 1
        for k in range(1, gap + 1):
            t = x + k * 1000
            if any(kill - 3000 <= t <= kill + 500 for kill in kills):
                excused.append(t)
            else:
                missing.append(t)
    cycles = len(ts) + len(missing) + len(excused)
    print(f"faults: {faults['restart']} restarts, {faults['freeze']} freezes, {faults['kill']} kills")
    print(f"cycles: {len(ts)} of {cycles} delivered ({dup} delivered twice); "
          f"missing next to a kill: {len(excused)}; missing otherwise: {len(missing)}")
    if missing:
        ok = False
        print("FAIL: cycles lost outside a broker kill, at ms " + ", ".join(map(str, missing[:10])))
    after = [t for t in ts if t > last_fault_ms]
    if after:
        print(f"publishing again {(after[0] - last_fault_ms) / 1000:.1f} s after the last fault ended")
        if after[0] - last_fault_ms > 15000:
            ok = False
            print("FAIL: more than 15 s")
    else:
        ok = False
        print("FAIL: no cycle after the last fault")
    # the first third holds the start's own growth (first cycles, first connection)
    third = max(1, len(rss) // 3)
    first, last = max(r for _, r in rss[third:2 * third]), max(r for _, r in rss[-third:])
    print(f"VmRSS: middle third max {first} kB, last third max {last} kB, overall max {max(r for _, r in rss)} kB")
    if last - first > 1024:
        ok = False
        print("FAIL: VmRSS grew by more than 1 MB")
    if stop_s is None or status != 0:
        ok = False
        print(f"FAIL: the agent did not stop cleanly (status {status}, stop {stop_s})")
    else:
        print(f"stopped with status 0 in {stop_s:.2f} s")
    figures = {k: v for k, (_, v) in own.items()}
    print("own figures at the end: " + ", ".join(f"{k} {figures[k]}" for k in sorted(figures)))
    if figures.get("dropped_messages", 0) or figures.get("publish_failures", 0):
        ok = False
        print("FAIL: the agent dropped or gave up messages")
    print("PASS" if ok else f"FAIL (files kept in {work})")
    if ok:
        subprocess.run(["rm", "-rf", work])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
