#!/usr/bin/env python3
"""The Windows program under Wine, against real components on loopback.

Run by ctest (tests/windows_full/CMakeLists.txt), which passes the programs'
paths in the environment. Each test class is one scenario; agent starts are
few because every Wine start costs seconds. Every wait is bounded.
"""

import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

EXE = os.environ.get("KAVRO_EXE", "")
WINE = os.environ.get("KAVRO_WINE", "wine")
TESTDATA = os.environ.get("KAVRO_TESTDATA", "")

# The Windows figures Wine cannot give: the disk performance counters
# (IOCTL_DISK_PERFORMANCE fails with ERROR_NOT_SUPPORTED).
DISKIO_UNDER_WINE = "provider diskio failed: Request not supported."

HOST_METRICS = [
    "cpu/usage", "mem/used", "mem/total", "mem/usage", "swap/used", "swap/total",
    "swap/usage", "disk/used", "disk/total", "disk/usage", "net/bytes_in", "net/bytes_out",
    "net/packets_in", "net/packets_out", "net/errors_in", "net/errors_out", "net/drops_in",
    "net/drops_out", "system/load1", "system/load5", "system/load15", "system/uptime",
    "system/boot_time", "system/processes",
]


def win_path(path):
    """A Linux path as the Wine program sees it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def with_env(changes):
    """This process's environment with `changes` applied (None removes a
    variable), or None for the environment unchanged."""
    if not changes:
        return None
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class StallingProxy:
    """A loopback HTTP proxy that takes connections and never answers: a
    download through it stays under way until the client gives up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except socket.timeout:
                pass

    def open_connections(self):
        """Connections taken and not yet closed by the client."""
        still = 0
        for conn in self.held:
            try:
                conn.setblocking(False)
                if conn.recv(4096, socket.MSG_PEEK) == b"":
                    continue  # closed by the client
            except BlockingIOError:
                pass
            except OSError:
                continue
            still += 1
        return still

    def close(self):
        self._stop = True
        self._thread.join(5)
        for conn in self.held:
            conn.close()
        self.sock.close()


class Agent:
    """kavro-metrics.exe under Wine; its log lines are collected with times."""

    def __init__(self, *args, cwd=None, env=None):
        self.lines = []
        self._mu = threading.Lock()
        self.proc = subprocess.Popen([WINE, EXE, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     cwd=cwd, env=with_env(env))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._mu:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\r\n")))

    def text(self):
        with self._mu:
            return "\n".join(line for _, line in self.lines)

    def wait_line(self, needle, timeout):
        return wait_for(lambda: needle in self.text(), timeout)

    def stop(self, sig, timeout=20):
        """Sends `sig` and returns the exit status (None if it did not end)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        self.kill()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._reader.join(5)
        self.proc.stdout.close()


def wine_run(cmd, timeout, text=False, **kwargs):
    """subprocess.run for a Wine command, its output captured in files rather
    than pipes. A session process that Wine starts on the command's behalf
    (the desktop, when the session's first window is needed) inherits the
    command's handles and outlives it; with pipes, the caller would wait for
    that process, that is for the session's end."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            timeout=timeout, **kwargs).returncode
        out.seek(0)
        err.seek(0)
        got = [out.read(), err.read()]
    if text:
        got = [b.decode("utf-8", "replace").replace("\r\n", "\n") for b in got]
    return subprocess.CompletedProcess(cmd, rc, *got)


def run_agent(*args, timeout=60, env=None):
    """Runs the program to its end; returns (exit status, output)."""
    done = wine_run([WINE, EXE, *args], timeout=timeout, env=with_env(env))
    out = (done.stdout + done.stderr).decode("utf-8", "replace").replace("\r\n", "\n")
    return done.returncode, out


EVENT_SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\kavro-metrics"


def reg_value(key, name):
    """A registry value as `reg query` prints it, or None when absent."""
    done = wine_run([WINE, "reg", "query", key, "/v", name], timeout=60)
    m = re.search(rf"{re.escape(name)}\s+REG_\w+\s+(.*)", done.stdout.decode("utf-8", "replace"))
    return m.group(1).strip() if m else None


def resource_check(*args):
    """The Windows-side reader of resources, event texts and access lists."""
    done = wine_run([WINE, os.environ["KAVRO_RESOURCE_CHECK"], *args], timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
        done.stderr.decode("utf-8", "replace")


def published(output):
    """topic -> list of decoded payloads, from dry-run log lines."""
    got = {}
    for m in re.finditer(r"mqtt dry-run: publish topic=(\S+) payload=(.*)$", output, re.M):
        got.setdefault(m.group(1), []).append(json.loads(m.group(2)))
    return got


def make_pki(workdir, san):
    """A test CA and a server certificate it signed for `san`; (ca, cert, key)."""
    openssl = os.environ["KAVRO_OPENSSL"]
    ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    key, csr, crt = (os.path.join(workdir, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(workdir, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")

    def run(*args):
        subprocess.run([openssl, *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=kavro test CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=" + san.split(":", 1)[1])
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
        crt, "-days", "2", "-extfile", ext)
    return ca, crt, key


class Broker:
    """A mosquitto broker of the test's own on a free loopback port, and a
    subscriber that records every message with its retained flag and time."""

    def __init__(self, workdir, port=None, tls=None, websockets=False, listener_conf=""):
        self.port = port or free_port()
        self.listener_conf = listener_conf  # lines after the plain listener (max_topic_alias …)
        self.tls = tls  # (ca, cert, key): a second listener with TLS
        self.tls_port = free_port() if tls else None
        # WebSocket listeners: plain, and with `tls` also over TLS.
        self.ws_port = free_port() if websockets else None
        self.wss_port = free_port() if websockets and tls else None
        self.workdir = workdir
        self.messages = []
        self._mu = threading.Lock()
        self.proc = None
        self.sub = None

    def start(self):
        conf = os.path.join(self.workdir, f"mosquitto-{self.port}.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n{self.listener_conf}"
                    "allow_anonymous true\npersistence false\n")
            if os.geteuid() == 0:
                f.write("user root\n")
            if self.tls:
                ca, cert, key = self.tls
                f.write(f"listener {self.tls_port} 127.0.0.1\ncafile {ca}\ncertfile {cert}\n"
                        f"keyfile {key}\n")
            if self.ws_port:
                f.write(f"listener {self.ws_port} 127.0.0.1\nprotocol websockets\n")
            if self.wss_port:
                ca, cert, key = self.tls
                f.write(f"listener {self.wss_port} 127.0.0.1\nprotocol websockets\ncafile {ca}\n"
                        f"certfile {cert}\nkeyfile {key}\n")
        self.proc = subprocess.Popen([os.environ["KAVRO_MOSQUITTO"], "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self._listening, 10):
            raise RuntimeError("mosquitto did not start")
        self.sub = subprocess.Popen(
            [os.environ["KAVRO_MOSQUITTO_SUB"], "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
             "-t", "#", "-F", "%r %t %p"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.5):
                return True
        except OSError:
            return False

    def _read(self):
        for raw in self.sub.stdout:
            parts = raw.decode("utf-8", "replace").rstrip("\n").split(" ", 2)
            if len(parts) == 3:
                with self._mu:
                    self.messages.append((time.monotonic(), parts[0] == "1", parts[1], parts[2]))

    def on(self, topic):
        with self._mu:
            return [m for m in self.messages if m[2] == topic]

    def topics(self):
        with self._mu:
            return {m[2] for m in self.messages}

    def close(self):
        for p in (self.sub, self.proc):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        if self.sub:
            self.sub.stdout.close()


class Scenario(unittest.TestCase):
    def setUp(self):
        self.assertTrue(EXE and os.path.exists(EXE), "KAVRO_EXE names the program")
        self.dir = tempfile.mkdtemp(prefix="kavro-wine-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def hold_session(self):
        """Wine ends its session, and every service with it, when its last
        process exits, and the next Wine command boots a new one that starts
        the automatic services again: a scenario that checks a service's state
        keeps one idle process for its whole run."""
        idle = subprocess.Popen([WINE, os.environ["KAVRO_RESOURCE_CHECK"], "idle"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def end():
            idle.stdin.close()
            try:
                idle.wait(30)
            except subprocess.TimeoutExpired:
                idle.kill()
        self.addCleanup(end)


class Imports(Scenario):
    def test_only_system_dlls(self):
        out = subprocess.run([os.environ["KAVRO_OBJDUMP"], "-p", EXE], capture_output=True,
                             text=True, check=True).stdout
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", out)}
        self.assertIn("kernel32.dll", dlls)
        system = {"kernel32.dll", "advapi32.dll", "bcrypt.dll", "crypt32.dll", "secur32.dll",
                  "ws2_32.dll", "wldap32.dll", "iphlpapi.dll", "rpcrt4.dll", "user32.dll",
                  "dbghelp.dll", "pdh.dll", "ntdll.dll", "msvcrt.dll", "psapi.dll", "shell32.dll",
                  "ole32.dll", "gdi32.dll", "normaliz.dll"}
        self.assertEqual(dlls - system, set(), "the program needs DLLs Windows does not have")


class Package(Scenario):
    def test_zip_holds_program_config_readme_and_licences(self):
        subprocess.run([os.environ["KAVRO_CPACK"], "-G", "ZIP", "-B", self.dir, "--config",
                        os.path.join(os.environ["KAVRO_BUILD_DIR"], "CPackConfig.cmake")],
                       check=True, capture_output=True, timeout=180)
        zips = [f for f in os.listdir(self.dir) if f.endswith(".zip")]
        self.assertEqual(len(zips), 1, os.listdir(self.dir))
        with zipfile.ZipFile(os.path.join(self.dir, zips[0])) as z:
            names = {n.split("/", 1)[1] for n in z.namelist() if "/" in n}
            config = z.read(next(n for n in z.namelist() if n.endswith("/config.yaml"))).decode()
        for want in ("kavro-metrics.exe", "config.yaml", "README.md"):
            self.assertIn(want, names)
        for lib in ("openssl", "yaml-cpp", "re2", "abseil-cpp",
                    "fmt", "curl", "libarchive", "nlohmann_json", "libz-mingw-w64-dev",
                    "mingw-w64-common", "gcc-mingw-w64-base"):
            self.assertTrue(any(n.startswith(f"licenses/{lib}/") for n in names), lib)
        # The MQTT engine is the agent's own: no Paho licence, as no Paho code.
        self.assertFalse(any(n.startswith("licenses/paho") for n in names), names)
        # Every key of the configuration is there, commented out.
        for key in ("broker_url", "client_id", "username", "password", "topic_template",
                    "status_topic", "interval_seconds", "host", "disk_paths", "dry_run",
                    "enable_local", "enable_docker", "docker_interval_seconds", "docker_socket",
                    "enable_process", "process_interval_seconds", "process_names",
                    "process_metrics", "enable_logging", "logging_files", "logging_sink_url",
                    "logging_api_key", "vector_bin", "vector_data_dir", "tls_ca_file",
                    "tls_cert_file", "tls_key_file", "tls_insecure_skip_verify"):
            self.assertRegex(config, rf"(?m)^#{key}:")


class LhmServer:
    """LibreHardwareMonitor's web server, as far as the agent asks: /data.json
    on its fixed port."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/data.json":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 8085), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CommandLine(Scenario):
    def test_help_bad_option_and_one_dry_run_cycle(self):
        rc, out = run_agent("-h")
        self.assertEqual(rc, 0, out)
        self.assertIn("-broker", out)
        rc, out = run_agent("-no-such-option")
        self.assertEqual(rc, 2, out)
        self.assertIn("flag provided but not defined: -no-such-option", out)

        with open(os.path.join(TESTDATA, "lhm", "one_gpu_en.json"), "rb") as f:
            lhm = LhmServer(f.read())
        try:
            rc, out = run_agent("-config", "", "-host", "winbox", "-dry-run-once")
        finally:
            lhm.close()
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"mqtt dry-run: will topic=status/winbox payload=\{\"status\":\"offline\"")
        self.assertRegex(out, r"mqtt dry-run: publish topic=status/winbox payload=\{\"status\":\"online\"")
        self.assertIn(DISKIO_UNDER_WINE, out)
        got = published(out)
        for name in HOST_METRICS:
            self.assertIn(f"metrics/winbox/{name}", got, out)
        for payloads in got.values():
            for p in payloads:
                if "value" in p:
                    self.assertIsInstance(p["value"], (int, float))
        self.assertGreater(got["metrics/winbox/mem/total"][0]["value"], 0)
        self.assertGreater(got["metrics/winbox/disk/total"][0]["value"], 0)
        self.assertGreater(got["metrics/winbox/system/processes"][0]["value"], 0)
        # The GPU sensors of the document, as LibreHardwareMonitor names them.
        want = {"usage": (37.5, "pct"), "clock": (2105, "MHz"), "temp": (55, "C"),
                "vram_used": (1610612736, "bytes")}
        for name, (value, unit) in want.items():
            p = got[f"metrics/winbox/gpu0/{name}"][0]
            self.assertEqual((p["value"], p["unit"], p["source"]), (value, unit, "lhm"))


class CheckConfig(Scenario):
    def test_clean_and_broken_configuration(self):
        broker = Broker(self.dir).start()
        self.addCleanup(broker.close)
        clean = os.path.join(self.dir, "clean.yaml")
        with open(clean, "w") as f:
            f.write(f"broker_url: tcp://127.0.0.1:{broker.port}\ninterval_seconds: 5\n"
                    "process_names: [\"(?i)^explorer\\\\.exe$\"]\n")
        with open(os.path.join(TESTDATA, "lhm", "one_gpu_en.json"), "rb") as f:
            lhm = LhmServer(f.read())
        try:
            rc, out = run_agent("-config", win_path(clean), "-host", "winbox", "-check-config")
        finally:
            lhm.close()
        self.assertEqual(rc, 0, out)
        self.assertNotIn("problem:", out)
        self.assertIn(f"mqtt: tcp://127.0.0.1:{broker.port}: answered", out)
        self.assertRegex(out, r"gpu-lhm: http://localhost:8085/data.json: \d+ GPU readings")
        self.assertIn("  client_id: kavro-metrics-winbox\n", out)
        self.assertTrue(out.endswith("configuration ok\n"), out)

        dead = free_port()
        broken = os.path.join(self.dir, "broken.yaml")
        with open(broken, "w") as f:
            f.write(f"broker_url: tcp://127.0.0.1:{dead}\nintervall_seconds: 5\n"
                    "process_metrics:\n  thread: false\nprocess_names: [\"chrome(\"]\n"
                    "interval_seconds: ten\nlog_file: " + win_path(clean) + "\\x.log\npassword: pw\n")
        os.chmod(broken, 0o644)
        started = time.monotonic()
        rc, out = run_agent("-config", win_path(broken), "-host", "winbox", "-check-config")
        took = time.monotonic() - started
        self.assertEqual(rc, 1, out)
        # Five seconds for the dead address at most, three for the sensors, Wine's start.
        self.assertLess(took, 30, out)
        problems = [l for l in out.splitlines() if l.startswith("problem: ")]
        self.assertEqual(len(problems), 7, out)
        self.assertEqual(problems[:4], [
            "problem: config: unknown key intervall_seconds (did you mean interval_seconds?)",
            "problem: config: unknown key process_metrics.thread "
            "(did you mean process_metrics.threads?)",
            "problem: config: yaml: line 6: cannot decode \"ten\" into interval_seconds (integer)",
            "problem: process: process_names: \"chrome(\" does not compile "
            "(missing ): chrome(); it matches only a process named exactly that",
        ], out)
        self.assertTrue(problems[4].startswith("problem: config: log_file cannot be written: "), out)
        # Wine gives a file the access list of its mode bits: 0644 lets everyone read it.
        self.assertEqual(problems[5], f"problem: config: {win_path(broken)} holds a password or "
                         "key and other accounts can read it (allow only its owner)", out)
        self.assertEqual(problems[6], "problem: mqtt: no broker address answered", out)
        self.assertIn(f"mqtt: tcp://127.0.0.1:{dead}: ", out)
        self.assertIn("  password: ***\n", out)
        self.assertTrue(out.endswith("7 problems found\n"), out)


class PerDeviceAndSensorTree(Scenario):
    def test_per_drive_per_interface_and_the_whole_sensor_tree(self):
        with open(os.path.join(TESTDATA, "lhm", "desktop_hwid.json"), "rb") as f:
            lhm = LhmServer(f.read())
        try:
            rc, out = run_agent("-config", "", "-host", "winbox", "-dry-run-once",
                                "-per-device", "cpu,disk,net",
                                "-hardware", "gpu,cpu,mainboard,storage")
        finally:
            lhm.close()
        self.assertEqual(rc, 0, out)
        got = published(out)
        # Totals as without per-device figures; then each fixed drive and processor.
        for name in ("cpu/usage", "disk/total", "net/bytes_in"):
            self.assertIn(f"metrics/winbox/{name}", got, out)
        self.assertGreater(got["metrics/winbox/disk_C:/total"][0]["value"], 0)
        self.assertIn("metrics/winbox/cpu_0/usage", got, out)
        # Interfaces, loopback left out (Wine lists its loopback adapter).
        for topic in got:
            if topic.startswith("metrics/winbox/net_"):
                self.assertNotIn("oopback", topic)
        # Every sensor of the listed kinds on a topic of its own.
        want = {"cpu0/temperature_Package": (47, "C"), "mainboard0/fan_CPU_Fan": (1250, "rpm"),
                "gpu0/temperature_GPU_Hot_Spot": (50.5, "C"),
                "storage0/temperature_Temperature-2": (44, "C")}
        for name, (value, unit) in want.items():
            p = got[f"metrics/winbox/{name}"]
            self.assertEqual(len(p), 1, name)
            self.assertEqual((p[0]["value"], p[0]["unit"], p[0]["source"]), (value, unit, "lhm"))
        self.assertNotIn("metrics/winbox/memory0/load_Memory", got, "memory was not listed")


class Publishing(Scenario):
    def test_status_metrics_processes_discovery_clean_stop_and_will(self):
        broker = Broker(self.dir).start()
        self.addCleanup(broker.close)
        args = ["-config", "", "-host", "winbox", "-broker", f"tcp://127.0.0.1:{broker.port}",
                "-interval", "1", "-enable-process", "-process-names", "(?i)^kavro-metrics",
                "-ha-discovery"]

        agent = Agent(*args, "-self-report", "3")
        self.addCleanup(agent.kill)
        status = "status/winbox"
        self.assertTrue(wait_for(lambda: broker.on(status), 40), agent.text())
        online = json.loads(broker.on(status)[0][3])
        self.assertEqual(online["status"], "online")

        proc_metrics = ["$info", "cpu_percent", "mem_rss_bytes", "mem_vms_bytes", "mem_percent",
                        "io_read_bytes", "io_write_bytes", "io_read_count", "io_write_count",
                        "threads", "uptime_seconds"]

        def complete():
            t = broker.topics()
            return all(f"metrics/winbox/{n}" in t for n in HOST_METRICS) and all(
                any(re.fullmatch(r"metrics/process/winbox/kavro-metrics[^/]*_\d+/" + re.escape(m), x)
                    for x in t) for m in proc_metrics)
        self.assertTrue(wait_for(complete, 30), sorted(broker.topics()))
        proc_topics = [t for t in broker.topics() if t.startswith("metrics/process/winbox/")]
        info = [t for t in proc_topics if t.endswith("/$info")]
        self.assertTrue(info, proc_topics)
        record = json.loads(broker.on(info[0])[0][3])
        self.assertRegex(record["name"], r"(?i)^kavro-metrics")
        self.assertTrue(record["exe"].lower().endswith("kavro-metrics.exe"), record)
        self.assertFalse(any(t.endswith("/fds") for t in proc_topics), "Windows has no fds figure")
        sample = json.loads(broker.on("metrics/winbox/mem/total")[0][3])
        self.assertEqual((sample["unit"], sample["source"]), ("bytes", "hoststats"))
        self.assertGreater(sample["value"], 0)

        # Home Assistant discovery: every value's topic was announced before
        # its first value, once, on the host's device named after the OS.
        with broker._mu:
            messages = list(broker.messages)
        configs = {}
        for _, _, topic, payload in messages:
            if topic.startswith("homeassistant/"):
                self.assertRegex(topic, r"^homeassistant/sensor/winbox/[A-Za-z0-9_-]+/config$")
                doc = json.loads(payload)
                self.assertNotIn(doc["state_topic"], configs, "each config sent once")
                configs[doc["state_topic"]] = doc
            elif topic.startswith("metrics/") and not topic.endswith("/$info"):
                self.assertIn(topic, configs, "value before its config")
        self.assertEqual(len({d["unique_id"] for d in configs.values()}), len(configs))
        cpu = configs["metrics/winbox/cpu/usage"]
        self.assertEqual((cpu["unit_of_measurement"], cpu["state_class"]), ("%", "measurement"))
        self.assertEqual(cpu["availability"][0]["topic"], status)
        self.assertIn("Windows", cpu["device"]["model"])
        self.assertTrue(any(re.fullmatch(r"(?i)kavro-metrics\S* \(\d+\) CPU", d["name"])
                            for d in configs.values()), [d["name"] for d in configs.values()])
        # A process's sensors show its "$info" record as attributes.
        proc_cfgs = [d for s, d in configs.items() if s.startswith("metrics/process/")]
        self.assertTrue(proc_cfgs)
        for d in proc_cfgs:
            self.assertEqual(d["json_attributes_topic"],
                             d["state_topic"].rsplit("/", 1)[0] + "/$info")

        # The program's own memory, read through GetProcessMemoryInfo, once.
        self.assertTrue(agent.wait_line("agent: memory after", 20), agent.text())
        report = re.search(r"agent: memory after (\d+) s: private bytes (\d+) kB, working set (\d+) kB, "
                           r"peak working set (\d+) kB", agent.text())
        self.assertIsNotNone(report, agent.text())
        after, private, working, peak = (int(v) for v in report.groups())
        self.assertGreaterEqual(after, 3)
        self.assertGreater(private, 0)
        self.assertGreater(working, 0)
        self.assertLessEqual(working, peak)
        self.assertEqual(agent.text().count("agent: memory after"), 1)

        # Ctrl+C (Wine raises it from SIGINT): "offline" stamped at the stop,
        # then a clean disconnect, so the broker keeps the will to itself.
        stopping = int(time.time() * 1000)
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())
        time.sleep(2)
        statuses = [json.loads(m[3]) for m in broker.on(status)]
        self.assertEqual([m["status"] for m in statuses], ["online", "offline"])
        self.assertGreaterEqual(statuses[1]["ts"], stopping)

        # A hard kill: the broker publishes the will, the start-up time in it.
        agent = Agent(*args)
        self.addCleanup(agent.kill)
        self.assertTrue(wait_for(lambda: len(broker.on(status)) >= 3, 40), agent.text())
        agent.stop(signal.SIGKILL)
        # The broker sends the will when it finds the connection gone: at
        # once when the socket closes with the process, at the latest when
        # the 30 s keep-alive has passed 1.5 times. Under Wine the socket
        # belongs to wineserver, and once in about forty runs it outlived the
        # killed process by more than 10 s; a will that was never set still
        # fails here.
        if not wait_for(lambda: len(broker.on(status)) >= 4, 10):
            try:
                sockets = subprocess.run(["ss", "-tna", f"( sport = :{broker.port} )"],
                                         capture_output=True, text=True, timeout=10).stdout
            except (OSError, subprocess.TimeoutExpired) as e:
                sockets = f"(ss: {e})"
            self.assertTrue(wait_for(lambda: len(broker.on(status)) >= 4, 40),
                            f"{broker.on(status)}\nconnections 10 s after the kill:\n{sockets}")
        will = json.loads(broker.on(status)[3][3])
        self.assertEqual(will["status"], "offline")
        self.assertLessEqual(will["ts"], json.loads(broker.on(status)[2][3])["ts"])


class OfflineStore(Scenario):
    def test_an_outage_across_a_restart_loses_no_cycle(self):
        port = free_port()
        store = os.path.join(self.dir, "store")
        args = ["-config", "", "-host", "winstore", "-broker", f"tcp://127.0.0.1:{port}",
                "-interval", "1", "-offline-store-dir", win_path(store)]
        # No broker: the first connection waits 10 s, then cycles go to the store.
        first_start = int(time.time() * 1000)
        agent = Agent(*args)
        self.addCleanup(agent.kill)
        time.sleep(18)
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())
        first_stop = int(time.time() * 1000)
        self.assertTrue([f for f in os.listdir(store) if f.endswith(".seg")], os.listdir(store))

        broker = Broker(self.dir, port).start()
        self.addCleanup(broker.close)
        agent = Agent(*args)
        self.addCleanup(agent.kill)
        cpu = "metrics/winstore/cpu/usage"

        def ts_of(topic):
            return [json.loads(m[3])["ts"] for m in broker.on(topic)]
        self.assertTrue(wait_for(lambda: any(t > first_stop + 3000 for t in ts_of(cpu)), 60),
                        agent.text())
        self.assertIn("messages waiting in", agent.text())
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())
        time.sleep(1)

        cycles = ts_of(cpu)
        self.assertEqual(cycles, sorted(set(cycles)), "in order, each once")
        first_run = [t for t in cycles if first_start < t < first_stop]
        self.assertGreaterEqual(len(first_run), 5, cycles)
        self.assertTrue(all(b - a <= 1600 for a, b in zip(first_run, first_run[1:])), first_run)
        for name in HOST_METRICS:
            got = ts_of(f"metrics/winstore/{name}")
            self.assertEqual(got, sorted(got), name)
            self.assertEqual(len([t for t in got if t < first_stop]), len(first_run), name)


class FirstConnection(Scenario):
    def test_refused_attempts_are_five_seconds_apart(self):
        # No broker yet: each refused attempt must fail at once (not after the
        # whole connect timeout), so a broker that comes up is found by the
        # next attempt, at most about 5 s later.
        port = free_port()
        agent = Agent("-config", "", "-host", "winbox", "-broker", f"tcp://127.0.0.1:{port}",
                      "-interval", "1")
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_line("mqtt: initial connect timeout", 40), agent.text())
        time.sleep(6)  # at least one more refused attempt
        broker = Broker(self.dir, port).start()
        self.addCleanup(broker.close)
        up = time.monotonic()
        self.assertTrue(wait_for(lambda: broker.on("status/winbox"), 20), agent.text())
        delay = broker.on("status/winbox")[0][0] - up
        self.assertLess(delay, 8, f"connected {delay:.1f} s after the broker came up")
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())


class TrustedRoots(Scenario):
    def test_windows_root_store_is_the_trust_of_tls_brokers(self):
        tool = os.environ["KAVRO_ROOT_STORE_TOOL"]

        def store(*args):
            return wine_run([WINE, tool, *args], text=True, timeout=60)

        ca, crt, key = make_pki(self.dir, "DNS:localhost")
        broker = Broker(self.dir, tls=(ca, crt, key)).start()
        self.addCleanup(broker.close)
        args = ["-config", "", "-host", "winbox", "-interval", "1", "-broker",
                f"ssl://localhost:{broker.tls_port}"]

        # Not yet trusted: refused, and the log says why.
        agent = Agent(*args)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_line("mqtt: tls handshake failed: unknown CA", 40), agent.text())
        self.assertEqual(broker.on("status/winbox"), [])
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())

        # In Windows' root store: trusted without any setting.
        self.assertEqual(store("add", win_path(ca)).returncode, 0)
        self.addCleanup(store, "remove", win_path(ca))
        done = store("check", win_path(ca))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"roots (\d+) parsed \1")
        agent = Agent(*args)
        self.addCleanup(agent.kill)
        self.assertTrue(wait_for(lambda: broker.on("status/winbox"), 40), agent.text())
        self.assertNotIn("tls handshake failed", agent.text())
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())


class Transport(Scenario):
    """The MQTT transport's streams as the Windows program builds them:
    WSAPoll, Winsock and the statically linked OpenSSL."""

    def check(self, *args):
        done = wine_run([WINE, os.environ["KAVRO_TRANSPORT_CHECK"], *args], timeout=90)
        return done.stdout.decode("utf-8", "replace").strip()

    def test_every_kind_of_stream_and_its_failures(self):
        ca, crt, key = make_pki(self.dir, "DNS:localhost")
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        other_ca, _, _ = make_pki(other, "DNS:localhost")
        broker = Broker(self.dir, tls=(ca, crt, key), websockets=True).start()
        self.addCleanup(broker.close)
        for kind, host, port in (("tcp", "127.0.0.1", broker.port),
                                 ("tls", "localhost", broker.tls_port),
                                 ("ws", "127.0.0.1", broker.ws_port),
                                 ("wss", "localhost", broker.wss_port)):
            self.assertRegex(self.check(kind, host, str(port), win_path(ca)), r"^connack \d+$",
                             kind)
        self.assertRegex(self.check("tls", "localhost", str(broker.tls_port), win_path(other_ca)),
                         r"^error \d+ tls handshake failed: unknown CA$")
        self.assertRegex(self.check("wss", "127.0.0.1", str(broker.wss_port), win_path(ca)),
                         r"^error \d+ tls handshake failed: host name mismatch$")
        # A refused connect is noticed from WSAPoll's POLLERR, not at the
        # 30 s deadline.
        closed = free_port()
        out = self.check("tcp", "127.0.0.1", str(closed))
        m = re.match(rf"^error (\d+) connect to 127\.0\.0\.1:{closed}: (.+)$", out)
        self.assertIsNotNone(m, out)
        self.assertNotEqual(m.group(2), "timed out", out)


class WireTap:
    """A TCP relay between the agent and the broker that keeps what the agent
    sends, to read its MQTT packets afterwards."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.sent = bytearray()
        self._mu = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target), 5)
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, keep):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if keep:
                    with self._mu:
                        self.sent.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def publishes(self):
        """(topic, alias) of every MQTT 5 PUBLISH the agent sent, in order."""
        with self._mu:
            data = bytes(self.sent)
        out, at = [], 0

        def varint(pos):
            value = shift = 0
            while True:
                b = data[pos]
                pos += 1
                value |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    return value, pos

        while at + 2 <= len(data):
            first = data[at]
            length, body = varint(at + 1)
            if body + length > len(data):
                break
            if first >> 4 == 3:
                tlen = int.from_bytes(data[body:body + 2], "big")
                topic = data[body + 2:body + 2 + tlen].decode()
                pos = body + 2 + tlen + (2 if (first >> 1) & 3 else 0)
                plen, pos = varint(pos)
                props, alias = data[pos:pos + plen], None
                i = 0
                while i < len(props):
                    pid = props[i]
                    if pid == 0x23:
                        alias = int.from_bytes(props[i + 1:i + 3], "big")
                        i += 3
                    elif pid == 0x02:
                        i += 5
                    else:
                        break
                out.append((topic, alias))
            at = body + length
        return out

    def close(self):
        self.server.close()


class Mqtt5(Scenario):
    def test_publishes_over_mqtt5_with_topic_aliases(self):
        broker = Broker(self.dir, listener_conf="max_topic_alias 64\n").start()
        self.addCleanup(broker.close)
        tap = WireTap(broker.port)
        self.addCleanup(tap.close)
        agent = Agent("-config", "", "-host", "win5", "-broker", f"tcp://127.0.0.1:{tap.port}",
                      "-interval", "1", "-mqtt-version", "5")
        self.addCleanup(agent.kill)
        cpu = "metrics/win5/cpu/usage"
        self.assertTrue(wait_for(lambda: len(broker.on(cpu)) >= 3, 60), agent.text())
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())
        # The broker resolved every alias: a 3.1.1 subscriber sees every
        # figure under its whole topic.
        topics = broker.topics()
        for name in HOST_METRICS:
            self.assertIn(f"metrics/win5/{name}", topics)
        # On the wire: the first use of a topic names it with its alias,
        # later ones send the alias alone.
        sent = tap.publishes()
        named = {topic: alias for topic, alias in sent if topic and alias}
        by_alias = [alias for topic, alias in sent if not topic]
        self.assertIn(cpu, named, sent[:40])
        self.assertGreater(len(by_alias), len(named), "later cycles go by alias")
        self.assertTrue(set(by_alias) <= set(named.values()), sent)


class LogShipper(Scenario):
    def test_event_log_document_and_the_windows_stop_path(self):
        rc, out = run_agent("-config", "", "-host", "winbox", "-enable-logging",
                            "windows_eventlog", "-print-vector-config")
        self.assertEqual(rc, 0, out)
        self.assertIn("type: windows_event_log", out)

        data = os.path.join(self.dir, "vector")
        # The agent's own settings stay behind, whatever their letter case.
        rc, out = run_agent("-config", "", "-host", "winbox", "-dry-run-once", "-enable-logging",
                            "files", "-logging-files", "C:\\logs\\*.log", "-vector-bin",
                            win_path(os.environ["KAVRO_FAKE_VECTOR"]), "-vector-data-dir",
                            win_path(data), timeout=90,
                            env={"KAVRO_PASSWORD": "s3cret", "kavro_logging_api_key": "s3cret",
                                 "OTHER_TEST_VAR": "kept"})
        self.assertEqual(rc, 0, out)
        config = win_path(os.path.join(data, "vector.yaml"))
        self.assertIn("starting vector: ", out)
        log = os.path.join(data, "fake-vector.log")
        with open(log) as f:
            self.assertEqual(f.readline().rstrip("\r\n"), f"args: --config {config}")
            names = f.readline().split()
        self.assertEqual(names[0], "env:")
        self.assertIn("OTHER_TEST_VAR", names)
        self.assertEqual([n for n in names if n.upper().startswith("KAVRO_")], [], names)
        # Windows cannot interrupt a console child of another group: the stop
        # path waits the grace period, then terminates it.
        order = ["stopping vector...", "failed to kill vector gracefully", "vector killed"]
        at = [out.find(s) for s in order]
        self.assertTrue(all(i >= 0 for i in at) and at == sorted(at), out)
        self.assertIn("vector exited with error: exit status 1", out)
        size = os.path.getsize(log)
        time.sleep(1)
        self.assertEqual(os.path.getsize(log), size, "the fake vector still runs")


    def test_provisioning_goes_on_beside_the_loop_and_a_stop_cancels_it(self):
        # The release download goes through a proxy that never answers: the
        # cycles run meanwhile, and Ctrl+C in the middle of it ends the agent
        # cleanly, with no Vector started and no failure reported.
        proxy = StallingProxy()
        self.addCleanup(proxy.close)
        url = f"http://127.0.0.1:{proxy.port}"
        env = {name: url for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
        env.update({"NO_PROXY": None, "no_proxy": None})
        agent = Agent("-config", "", "-host", "winbox", "-dry-run", "-interval", "1",
                      "-enable-logging", "windows_eventlog", "-vector-data-dir",
                      win_path(os.path.join(self.dir, "vector")), env=env)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_line("vector binary not found, downloading version 0.57.0...",
                                        60), agent.text())
        self.assertTrue(wait_for(lambda: proxy.open_connections() == 1, 30), agent.text())
        self.assertTrue(agent.wait_line("publish topic=metrics/winbox/cpu/usage ", 60),
                        agent.text())
        self.assertEqual(proxy.open_connections(), 1, "the download is still under way")
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())
        for absent in ("logging manager failed to start", "starting vector", "stopping vector"):
            self.assertNotIn(absent, agent.text())


class ReleaseDownload(Scenario):
    def test_windows_url_shape_digest_and_unpack(self):
        ca, crt, key = make_pki(self.dir, "IP:127.0.0.1")
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("vector-x86_64-pc-windows-msvc/bin/vector.exe", b"MZ not really vector")
            z.writestr("vector-x86_64-pc-windows-msvc/config/vector.yaml", b"sources: {}\n")
        archive = buf.getvalue()
        served = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(archive)))
                self.end_headers()
                self.wfile.write(archive)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        base = f"https://127.0.0.1:{server.server_address[1]}"
        check = os.environ["KAVRO_RELEASE_CHECK"]

        def fetch(digest, dest):
            os.makedirs(dest)
            done = wine_run([WINE, check, base, win_path(ca), digest, win_path(dest)], timeout=60)
            return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

        good = os.path.join(self.dir, "good")
        rc, out = fetch(hashlib.sha256(archive).hexdigest(), good)
        self.assertRegex(out, r"pinned 0\.57\.0 https://packages\.timber\.io/vector/0\.57\.0/"
                              r"vector-0\.57\.0-x86_64-pc-windows-msvc\.zip zip")
        self.assertEqual(rc, 0, out)
        self.assertEqual(served, ["/vector/0.57.0/vector-0.57.0-x86_64-pc-windows-msvc.zip"])
        with open(os.path.join(good, "bin", "vector.exe"), "rb") as f:
            self.assertEqual(f.read(), b"MZ not really vector")

        bad = os.path.join(self.dir, "bad")
        rc, out = fetch("0" * 64, bad)
        self.assertEqual(rc, 1, out)
        self.assertIn("sha256", out.lower())
        self.assertEqual(os.listdir(bad), [])


class Service(Scenario):
    """kavro-metrics.exe as a Windows service of Wine's Service Control
    Manager: install, start, publish to its log file, stop, uninstall, and
    the errors around them."""

    NAME = "kavro-metrics"

    def setUp(self):
        super().setUp()
        self.hold_session()

    def sc(self, *args):
        done = wine_run([WINE, "sc", *args], timeout=60)
        return (done.stdout + done.stderr).decode("utf-8", "replace").replace("\r\n", "\n")

    def state(self):
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", self.sc("query", self.NAME))
        return m.group(1) if m else None

    def image_path(self):
        done = wine_run(
            [WINE, "reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + self.NAME,
             "/v", "ImagePath"], timeout=60)
        m = re.search(r"ImagePath\s+REG_\w+\s+(.*)", done.stdout.decode("utf-8", "replace"))
        return m.group(1).strip() if m else ""

    def test_install_start_stop_uninstall_and_errors(self):
        log_dir = os.path.join(os.environ["WINEPREFIX"], "drive_c", "ProgramData", "kavro-metrics")
        log = os.path.join(log_dir, "kavro-metrics.log")
        shutil.rmtree(log_dir, True)
        run_agent("-service", "uninstall")  # a registration left by an aborted run
        self.addCleanup(run_agent, "-service", "uninstall")
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("interval_seconds: 1\n")

        def install(*args):
            done = wine_run([WINE, EXE, "-service", "install", *args], cwd=self.dir, timeout=60)
            return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")

        # Secrets never reach the registered command line.
        rc, out = install("-password", "s3cret")
        self.assertEqual(rc, 1, out)
        self.assertIn("service install failed: -password would be stored in the service's "
                      "command line", out)
        self.assertIsNone(self.state())

        rc, out = install("-config", "config.yaml", "-dry-run", "-host", "svc box")
        self.assertEqual(rc, 0, out)
        self.assertIn("service kavro-metrics installed: ", out)
        image = self.image_path()
        cfg = win_path(os.path.join(self.dir, "config.yaml"))
        self.assertTrue(image.startswith('"' + win_path(EXE) + '" -service run -config ' + cfg),
                        image)
        # The other options in the settings table's order, each one argument.
        self.assertIn('"-host=svc box" -dry-run=true -log-file '
                      "C:\\ProgramData\\kavro-metrics\\kavro-metrics.log", image)
        # A service keeps measurements across restarts unless told otherwise.
        self.assertIn("-offline-store-dir C:\\ProgramData\\kavro-metrics\\store", image)
        self.assertEqual(self.state(), "STOPPED")
        # The Application log source, with the program's message table.
        self.assertEqual(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"), win_path(EXE))

        rc, out = install()
        self.assertEqual(rc, 1, out)
        self.assertIn("service install failed: the service kavro-metrics is already installed", out)

        # Started by the manager: running, a cycle every second into the log
        # file, then a stop through the manager ends it cleanly.
        self.sc("start", self.NAME)
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", 30), self.sc("query", self.NAME))

        def log_text():
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except OSError:
                return ""

        self.assertTrue(wait_for(lambda: "publish topic=metrics/svc_box/cpu/usage" in log_text(),
                                 30), log_text())
        self.assertRegex(log_text(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kavro-metrics: mqtt dry-run: ")
        # The service's configuration lies in a folder every user can read:
        # one warning naming it.
        self.assertEqual(log_text().count(f"kavro-metrics: config: other users can read {cfg}; "), 1,
                         log_text())
        self.assertIn(f"read the folder {win_path(self.dir)}\n", log_text())
        self.sc("stop", self.NAME)
        self.assertTrue(wait_for(lambda: self.state() == "STOPPED", 20), self.sc("query", self.NAME))
        self.assertRegex(self.sc("query", self.NAME), r"WIN32_EXIT_CODE\s*:\s*0\b")
        self.assertNotIn("fatal", log_text())
        # Start and stop, one line each (also the Application log's events).
        self.assertEqual(log_text().count("kavro-metrics: service kavro-metrics started"), 1)
        self.assertEqual(log_text().count("kavro-metrics: service kavro-metrics stopped"), 1)
        settled = log_text()
        time.sleep(2)
        self.assertEqual(log_text(), settled, "no cycle after the stop")

        rc, out = run_agent("-service", "uninstall")
        self.assertEqual(rc, 0, out)
        self.assertIn("service kavro-metrics removed", out)
        self.assertIsNone(self.state())
        self.assertIsNone(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"))
        rc, out = run_agent("-service", "uninstall")
        self.assertEqual(rc, 1, out)
        self.assertIn("service uninstall failed: the service kavro-metrics is not installed", out)

        rc, out = run_agent("-service", "start")
        self.assertEqual(rc, 2, out)
        self.assertIn('invalid value "start" for flag -service', out)
        self.assertIn("Usage of kavro-metrics", out)


class Health(Scenario):
    """The agent's own health on Windows: its figures on the wire, and a
    service whose cycle loop hangs (kavro-metrics-wedge.exe: the agent with a
    test hook that hangs on purpose) stopping with a failure code."""

    NAME = "kavro-metrics"
    AGENT_FIGURES = ["rss", "cpu_seconds", "store_messages", "store_bytes", "dropped_messages",
                     "reconnects", "publish_failures", "cycle_seconds"]

    def setUp(self):
        super().setUp()
        self.hold_session()

    def sc(self, *args):
        done = wine_run([WINE, "sc", *args], timeout=60)
        return (done.stdout + done.stderr).decode("utf-8", "replace").replace("\r\n", "\n")

    def state(self):
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", self.sc("query", self.NAME))
        return m.group(1) if m else None

    def test_figures_published(self):
        broker = Broker(self.dir).start()
        self.addCleanup(broker.close)
        agent = Agent("-config", "", "-broker", f"tcp://127.0.0.1:{broker.port}", "-host",
                      "wine-self", "-interval", "1", "-self-metrics")
        self.addCleanup(agent.kill)

        def topic(name):
            return "metrics/wine-self/agent/" + name

        self.assertTrue(wait_for(lambda: len(broker.on(topic("cpu_seconds"))) >= 4, 60),
                        agent.text())
        for name in self.AGENT_FIGURES:
            self.assertTrue(broker.on(topic(name)), name)
        payload = json.loads(broker.on(topic("rss"))[-1][3])
        self.assertEqual(payload["source"], "agent")
        self.assertEqual(payload["unit"], "bytes")
        self.assertGreater(payload["value"], 1e6)  # the working set
        cpu = [json.loads(m[3])["value"] for m in broker.on(topic("cpu_seconds"))]
        self.assertGreater(cpu[-1], cpu[0])
        self.assertEqual(json.loads(broker.on(topic("reconnects"))[-1][3])["value"], 0)
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.text())

    def test_a_hung_service_stops_with_a_failure(self):
        wedge = os.environ["KAVRO_WEDGE_EXE"]
        order = os.path.join(os.path.dirname(wedge), "kavro-test-wedge")
        log_dir = os.path.join(os.environ["WINEPREFIX"], "drive_c", "ProgramData", "kavro-metrics")
        log = os.path.join(log_dir, "kavro-metrics.log")
        shutil.rmtree(log_dir, True)
        run_agent("-service", "uninstall")  # a registration left by an aborted run
        self.addCleanup(run_agent, "-service", "uninstall")
        # The service does not see this process's environment: the order
        # lies in its working directory, the program's folder.
        with open(order, "w") as f:
            f.write("cycle:3\n")
        self.addCleanup(os.remove, order)
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("interval_seconds: 1\n")
        done = wine_run([WINE, wedge, "-service", "install", "-config", "config.yaml",
                         "-dry-run", "-host", "wedge"], cwd=self.dir, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def log_text():
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except OSError:
                return ""

        self.sc("start", self.NAME)
        self.assertTrue(wait_for(lambda: "test: cycle hangs now" in log_text(), 60), log_text())
        # The limit is 60 s after the last cycle started; then one line, and
        # the service reports a failure (ERROR_SERVICE_SPECIFIC_ERROR, 3).
        self.assertTrue(wait_for(lambda: self.state() == "STOPPED", 120),
                        self.sc("query", self.NAME) + log_text())
        query = self.sc("query", self.NAME)
        self.assertRegex(query, r"WIN32_EXIT_CODE\s*:\s*1066\b")
        self.assertRegex(query, r"SERVICE_EXIT_CODE\s*:\s*3\b")
        text = log_text()
        self.assertEqual(text.count("kavro-metrics: agent: stuck: no cycle started for "), 1, text)
        self.assertIn("; the service stops with exit code 3 so that it is restarted", text)
        self.assertNotIn("service kavro-metrics stopped", text)


class Resources(Scenario):
    """The program's version resource, manifest and Event Log message table."""

    def test_version_manifest_and_event_texts(self):
        version = os.environ["KAVRO_VERSION"]
        rc, out, err = resource_check("version", win_path(EXE))
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), [version, version, "kavro-metrics", version + ".0"])
        with open(EXE, "rb") as f:
            image = f.read()
        for needle in (b'level="asInvoker"', b"<longPathAware", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
            self.assertIn(needle, image)
        # Wine keeps no Application log to read back (its ReportEventW only
        # traces), so the text is checked where Event Viewer makes it: the
        # message table of the registered file, with the service's line as
        # the insertion string.
        line = "config load failed: yaml: line 1: did not find expected node content %1 100%"
        for kind in ("error", "warning", "info"):
            rc, out, err = resource_check("event", win_path(EXE), kind, line)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out.rstrip("\n"), line, kind)


class Installer(Scenario):
    """The MSI under Wine's msiexec: install with properties, repair with new
    ones, upgrade, a refused downgrade, a configuration the service cannot
    read, and removal."""

    NAME = "kavro-metrics"
    UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

    def setUp(self):
        super().setUp()
        self.drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.data_dir = os.path.join(self.drive_c, "ProgramData", "kavro-metrics")
        self.config = os.path.join(self.data_dir, "config.yaml")
        self.log = os.path.join(self.data_dir, "kavro-metrics.log")
        self.program_dir = os.path.join(self.drive_c, "Program Files", "kavro-metrics")
        self.hold_session()
        self.msi = os.environ["KAVRO_MSI"]
        self._clean()
        self.addCleanup(self._clean)

    def _clean(self):
        """No product, service, remembered property or data from an earlier run."""
        for code in self.product_codes():
            self.msiexec("/x", code, "/qn")
        run_agent("-service", "uninstall")
        wine_run([WINE, "reg", "delete", "HKLM\\Software\\kavro-metrics", "/f"], timeout=60)
        shutil.rmtree(self.data_dir, True)

    def msiexec(self, *args):
        """Runs msiexec; returns its exit status (modulo 256 under Wine) and log."""
        log = os.path.join(self.dir, "msiexec.log")
        if os.path.exists(log):
            os.remove(log)
        done = wine_run([WINE, "msiexec", *args, "/l*v", win_path(log)], timeout=300)
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        return done.returncode, text[-4000:]

    def product_codes(self):
        done = wine_run([WINE, "reg", "query", self.UNINSTALL_KEY, "/s"], timeout=60)
        out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        codes = []
        for block in out.split("\n\n"):
            m = re.search(r"\\Uninstall\\(\{[0-9A-F-]+\})", block, re.I)
            if m and re.search(r"DisplayName\s+REG_SZ\s+kavro-metrics\s*$", block, re.M):
                codes.append(m.group(1))
        return codes

    def sc(self, *args):
        done = wine_run([WINE, "sc", *args], timeout=60)
        return (done.stdout + done.stderr).decode("utf-8", "replace").replace("\r\n", "\n")

    def state(self):
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", self.sc("query", self.NAME))
        return m.group(1) if m else None

    def image_path(self):
        return reg_value("HKLM\\System\\CurrentControlSet\\Services\\" + self.NAME, "ImagePath")

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def assert_publishing(self, broker):
        """The host metrics and the online status arrive at `broker`, which
        keeps that status retained."""
        self.assertTrue(wait_for(lambda: any(t.endswith("/cpu/usage") for t in broker.topics()),
                                 90), broker.topics())

        def retained_online():
            done = subprocess.run(
                [os.environ["KAVRO_MOSQUITTO_SUB"], "-h", "127.0.0.1", "-p", str(broker.port),
                 "-t", "status/+", "-C", "1", "-W", "5", "-F", "%r %p"],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            out = done.stdout.decode("utf-8", "replace")
            return out.startswith("1 ") and '"status":"online"' in out
        self.assertTrue(wait_for(retained_online, 60, step=1), broker.topics())

    def test_install_repair_upgrade_downgrade_bad_config_and_removal(self):
        exe = os.path.join(self.program_dir, "kavro-metrics.exe")
        win_exe = "C:\\Program Files\\kavro-metrics\\kavro-metrics.exe"
        first = Broker(self.dir).start()
        self.addCleanup(first.close)
        second = Broker(self.dir).start()
        self.addCleanup(second.close)

        # A silent install with a broker: running, publishing, configured.
        rc, log = self.msiexec("/i", win_path(self.msi), "/qn", f"BROKER_URL=127.0.0.1:{first.port}")
        self.assertEqual(rc, 0, log)
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", 60), self.sc("query", self.NAME))
        image = self.image_path()
        self.assertEqual(image, f'"{win_exe}" -service run -config '
                         f"C:\\ProgramData\\kavro-metrics\\config.yaml "
                         f"-broker=127.0.0.1:{first.port} -log-file "
                         f"C:\\ProgramData\\kavro-metrics\\kavro-metrics.log "
                         f"-offline-store-dir C:\\ProgramData\\kavro-metrics\\store")
        self.assert_publishing(first)
        with open(os.environ["KAVRO_CONFIG_EXAMPLE"], "rb") as f:
            self.assertEqual(self.read(self.config), f.read(), "created from the example")
        rc, out, err = resource_check("version", win_exe)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split()[0], os.environ["KAVRO_VERSION"])
        self.assertEqual(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"), win_exe)
        self.assertIn("service kavro-metrics started", self.read(self.log).decode())
        # The installer gives the folder an access list for SYSTEM and the
        # Administrators alone. Wine's server keeps file security only as
        # Unix mode bits, so here the file still reads as open to others,
        # and the service says so once, naming the folder.
        rc, out, err = resource_check("readable", "C:\\ProgramData\\kavro-metrics\\config.yaml")
        self.assertEqual((rc, out.strip()), (0, "others"), err)
        self.assertEqual(self.read(self.log).decode().replace("\r\n", "\n").count(
            "config: other users can read C:\\ProgramData\\kavro-metrics\\config.yaml; allow only "
            "the administrators (and the service's account) to read the folder "
            "C:\\ProgramData\\kavro-metrics\n"), 1, self.read(self.log).decode())

        # Edited by hand; a repair with another broker moves the service
        # there and leaves the file as it is.
        edited = self.read(self.config) + b"\ninterval_seconds: 2\n"
        with open(self.config, "wb") as f:
            f.write(edited)
        rc, log = self.msiexec("/i", win_path(self.msi), "/qn", "REINSTALL=ALL",
                               "REINSTALLMODE=vomus", f"BROKER_URL=127.0.0.1:{second.port}")
        self.assertEqual(rc, 0, log)
        self.assertIn(f"-broker=127.0.0.1:{second.port} ", self.image_path())
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", 60), self.sc("query", self.NAME))
        self.assert_publishing(second)
        self.assertEqual(self.read(self.config), edited)

        # A newer version over it, without properties: one service, running
        # the new program on the same broker, the configuration untouched.
        newer = os.path.join(self.dir, "kavro-metrics-99.0.0-x64.msi")
        subprocess.run([os.environ["KAVRO_BUILD_MSI"], EXE, "99.0.0",
                        os.environ["KAVRO_VERSION"] + ".0", newer], check=True,
                       capture_output=True, timeout=300)
        rc, log = self.msiexec("/i", win_path(newer), "/qn")
        self.assertEqual(rc, 0, log)
        self.assertEqual(len(self.product_codes()), 1, "the older product was replaced")
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", 60), self.sc("query", self.NAME))
        self.assertIn(f"-broker=127.0.0.1:{second.port} ", self.image_path())
        self.assertEqual(self.read(self.config), edited)
        self.assertEqual(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"), win_exe)

        # The older one over the newer is refused (1603 arrives as 67). Wine
        # shows no text at /qn; the refusal's text is the launch condition's.
        conditions = subprocess.run(["msiinfo", "export", self.msi, "LaunchCondition"],
                                    capture_output=True, text=True, timeout=60).stdout
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED\tA newer version of kavro-metrics is already "
                      "installed.", conditions)
        rc, log = self.msiexec("/i", win_path(self.msi), "/qn")
        self.assertNotEqual(rc, 0, log)
        self.assertEqual(len(self.product_codes()), 1)
        self.assertEqual(self.state(), "RUNNING")

        # A configuration the service cannot read: it stops, with the error
        # in its log file and the Event Log source and text in place.
        with open(self.config, "wb") as f:
            f.write(b"interval_seconds: [\n")
        self.sc("stop", self.NAME)
        self.assertTrue(wait_for(lambda: self.state() == "STOPPED", 60), self.sc("query", self.NAME))
        self.sc("start", self.NAME)
        self.assertTrue(wait_for(lambda: "config load failed" in self.read(self.log).decode(), 60))
        self.assertTrue(wait_for(lambda: self.state() == "STOPPED", 60), self.sc("query", self.NAME))
        self.assertEqual(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"), win_exe)
        failed = re.search(r"kavro-metrics: (config load failed: .*)",
                           self.read(self.log).decode()).group(1).rstrip("\r")
        rc, out, err = resource_check("event", win_exe, "error", failed)
        self.assertEqual((rc, out.rstrip("\n")), (0, failed), err)
        with open(self.config, "wb") as f:
            f.write(edited)

        # Removal: no service, no program; the configuration and log stay.
        rc, log = self.msiexec("/x", win_path(newer), "/qn")
        self.assertEqual(rc, 0, log)
        self.assertIsNone(self.state())
        self.assertEqual(self.product_codes(), [])
        self.assertFalse(os.path.exists(exe))
        self.assertFalse(os.path.exists(self.program_dir))
        self.assertEqual(self.read(self.config), edited)
        self.assertTrue(os.path.exists(self.log))
        self.assertIsNone(reg_value(EVENT_SOURCE_KEY, "EventMessageFile"))


if __name__ == "__main__":
    unittest.main()
