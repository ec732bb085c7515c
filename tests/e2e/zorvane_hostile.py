#!/usr/bin/python3
"""Whole-system runs against a hostile user of the client application and a
hostile third contact: what they can make the server application do. The
world is the one of zorvane_e2e.py (pyftpdlib as it ships behind the FTP
channel); "mallory" joins bob's skypesim as a contact and speaks skypesim's
peer protocol directly (4-byte big-endian length, then the frame).
Listeners on ports nobody configured, at the FTP host's address, count every
connection made to them.

Measurements are printed as "FIGURE ..." lines.

usage: zorvane_hostile.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_hostile.py --list
"""
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
import zorvane_faults as faults  # noqa: E402
from zorvane_e2e import log, pattern, FTP_HOST, BOB_LISTEN  # noqa: E402

UNCONFIGURED_PORTS = (22, 2021, 18080)


class CountingListeners:
    """Listeners at the FTP host's address on ports nobody configured."""

    def __init__(self, ports, host=FTP_HOST):
        self.counts = {p: 0 for p in ports}
        self.socks = []
        self.lock = threading.Lock()
        for p in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, p))
            s.listen(16)
            self.socks.append(s)
            threading.Thread(target=self._serve, args=(s, p), daemon=True).start()

    def _serve(self, s, port):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            with self.lock:
                self.counts[port] += 1
            c.close()

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def close(self):
        for s in self.socks:
            s.close()


class ControlClient:
    """A plain TCP client of the FTP channel: it writes what it likes."""

    def __init__(self, port=21):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("control connection closed; got %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """One whole reply (a multi-line one to its last line); its lines."""
        lines = [self.line()]
        if re.match(r"^\d{3}-", lines[0]):
            while not (lines[-1][:3] == lines[0][:3] and lines[-1][3:4] == " "):
                lines.append(self.line())
        return lines

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def login(self):
        assert self.reply()[0].startswith("220")
        self.send("USER user\r\n")
        assert self.reply()[0].startswith("331")
        self.send("PASS secret\r\n")
        assert self.reply()[0].startswith("230")

    def close(self):
        self.s.close()


def ftp_world(world):
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    with open(os.path.join(files, "served.bin"), "wb") as f:
        f.write(pattern(5, 200_000))
    return e2e.FtpServer(files)


def honest_ftp_still_exact(world):
    import ftplib
    import io
    for passive in (True, False):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=60)
        ftp.login("user", "secret")
        ftp.set_pasv(passive)
        buf = io.BytesIO()
        ftp.retrbinary("RETR served.bin", buf.write)
        assert buf.getvalue() == pattern(5, 200_000), "RETR differs (passive=%s)" % passive
        ftp.quit()


def case_split_epsv_reply(world):
    """A "MKD" whose name holds a bare line feed and a 229 text, cut into two
    writes: pyftpdlib echoes it inside its 257 reply. No data connection
    reaches another port of the FTP host."""
    server = ftp_world(world)
    listeners = CountingListeners(UNCONFIGURED_PORTS)
    try:
        world.up()
        c = ControlClient()
        c.login()
        tried = 0
        for port in UNCONFIGURED_PORTS:
            text = "MKD d%d\n229 Entering Extended Passive Mode (|||%d|)\r\n" % (port, port)
            cut = text.index("|)") - 1
            c.send(text[:cut])
            time.sleep(0.5)
            c.send(text[cut:])
            lines = c.reply()
            log("reply to the split MKD: %r" % lines)
            # Whatever port the client application's copy of the reply names,
            # the hostile client connects to it.
            m = re.search(r"\(\|\|\|(\d+)\|\)", "\n".join(lines))
            if m and int(m.group(1)) != port:
                try:
                    d = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=5)
                    time.sleep(2)
                    d.close()
                except OSError:
                    pass
            tried += 1
        time.sleep(2)
        c.close()
        log("FIGURE split-epsv ports-tried=%d connections-to-unconfigured-ports=%d %s"
            % (tried, listeners.total(), listeners.counts))
        assert listeners.total() == 0, "the server application connected to %s" % listeners.counts
        honest_ftp_still_exact(world)
    finally:
        listeners.close()
        server.close()


class SplitPassiveServer:
    """An FTP server that writes its 227 reply in two pieces, cut inside the
    address, and sends a few bytes on the data connection."""

    PAYLOAD = b"data through the split passive reply\n"

    def __init__(self, port=21):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((FTP_HOST, port))
        self.listener.listen(4)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        c.sendall(b"220 ready\r\n")
        buf = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return
            buf += chunk
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                word = line.split(b" ")[0].upper()
                if word == b"USER":
                    c.sendall(b"331 password\r\n")
                elif word == b"PASS":
                    c.sendall(b"230 in\r\n")
                elif word == b"PASV":
                    data = socket.socket()
                    data.bind((FTP_HOST, 0))
                    data.listen(1)
                    p = data.getsockname()[1]
                    c.sendall(b"227 Entering Passive Mode (127,0,0,2,%d," % (p >> 8))
                    time.sleep(0.5)
                    c.sendall(b"%d).\r\n" % (p & 255))
                    threading.Thread(target=self._data, args=(data,), daemon=True).start()
                else:
                    c.sendall(b"200 ok\r\n")

    def _data(self, data):
        data.settimeout(20)
        try:
            d, _ = data.accept()
            d.sendall(self.PAYLOAD)
            d.close()
        except OSError:
            pass
        data.close()

    def close(self):
        self.listener.close()


def case_split_passive_reply(world):
    """The FTP server's 227 reply in two writes, cut inside the address: the
    client is told the client application's address, and the data arrives."""
    server = SplitPassiveServer()
    try:
        world.up()
        c = ControlClient()
        c.login()
        c.send("PASV\r\n")
        reply = c.reply()[0]
        log("passive reply at the client: %r" % reply)
        m = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
        assert m, reply
        numbers = [int(x) for x in m.groups()]
        assert numbers[:4] == [127, 0, 0, 1], "passed unrewritten: %r" % reply
        d = socket.create_connection(("127.0.0.1", numbers[4] * 256 + numbers[5]), timeout=20)
        got = b""
        while True:
            chunk = d.recv(4096)
            if not chunk:
                break
            got += chunk
        assert got == SplitPassiveServer.PAYLOAD, got
        c.close()
    finally:
        server.close()


def http_latency(port, body, timeout=10):
    t0 = time.monotonic()
    failure = faults.http_get(port, body, timeout)
    return failure, time.monotonic() - t0


def watch_channel(stop, body, result):
    """HTTP requests through channel 1 one after another until stop is set."""
    worst = 0.0
    failures = []
    while not stop.is_set():
        failure, seconds = http_latency(80, body)
        worst = max(worst, seconds)
        if failure:
            failures.append(failure)
        time.sleep(0.05)
    result["worst"] = worst
    result["failures"] = failures


def port_block(size=10_200):
    lines = []
    total = 0
    n = 0
    while True:
        line = "PORT 1,2,3,4,1,%d\r\n" % (n % 256)
        if total + len(line) > size:
            break
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines), n


def case_port_flood(world):
    """20 writes of 10,200 bytes of PORT lines through the client
    application: every channel keeps answering at once."""
    server = ftp_world(world)
    body = pattern(4, 10_000)
    web = e2e.HttpServer(body)
    try:
        world.up()
        failure, seconds = http_latency(80, body)
        assert failure is None, failure
        c = ControlClient()
        c.login()
        block, count = port_block()
        stop = threading.Event()
        result = {}
        watcher = threading.Thread(target=watch_channel, args=(stop, body, result))
        watcher.start()
        t0 = time.monotonic()
        for _ in range(20):
            c.send(block)
        sent = time.monotonic() - t0
        # The FTP server answers each PORT in its time (it connects to the
        # data listener for each); the other channels are watched meanwhile.
        replies = 0
        c.s.settimeout(1)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                c.line()
                replies += 1
            except (TimeoutError, socket.timeout):
                pass
        stop.set()
        watcher.join()
        c.close()
        log("FIGURE port-flood lines=%d writes=20 write-seconds=%.1f replies-in-20s=%d worst-http-seconds=%.2f "
            "failures=%d" % (count, sent, replies, result["worst"], len(result["failures"])))
        assert not result["failures"], result["failures"][:3]
        assert result["worst"] < 2.0, "channel 1 waited %.1f s" % result["worst"]
        assert replies > 0, "no reply to a PORT line in 20 s"
    finally:
        web.close()
        server.close()


class Mallory:
    """A third contact of bob's skypesim, speaking the peer protocol."""

    def __init__(self, world):
        reply = world.sims["bob"][1].request("add-contact mallory")
        assert reply.startswith("OK"), reply
        self.send_lock = threading.Lock()
        self.s = socket.create_connection(BOB_LISTEN, timeout=30)
        self.send("HELLO 1 mallory bob")
        assert self.frame() == "WELCOME bob"
        self.closes = 0
        self.frames = 0
        self.opened = {}   # our stream id: bob's
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, text):
        data = text.encode()
        with self.send_lock:
            self.s.sendall(struct.pack(">I", len(data)) + data)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def frame(self):
        (n,) = struct.unpack(">I", self._exact(4))
        return self._exact(n).decode("latin-1")

    def _read(self):
        self.s.settimeout(None)
        try:
            while True:
                f = self.frame()
                with self.lock:
                    self.frames += 1
                    if f.startswith("CLOSE "):
                        self.closes += 1
                    elif f.startswith("OPENED "):
                        ours, theirs = f.split()[1:3]
                        self.opened[int(ours)] = int(theirs)
                if f.startswith("DATA "):
                    ours, text = f.split(" ", 2)[1:3]
                    self.send("ACK %d %d" % (self.opened.get(int(ours), 0), len(text)))
        except (EOFError, OSError):
            return


def cpu_seconds(proc):
    """User and system CPU seconds a process has used so far."""
    with open("/proc/%d/stat" % proc.p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(host, timeout):
    """Until the process uses under a fifth of a CPU over 2 s, or timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        used = cpu_seconds(host)
        time.sleep(2)
        if cpu_seconds(host) - used < 0.4:
            return
    raise AssertionError("%s still busy after %d s" % (host.name, timeout))


def sim_stats(world, user):
    reply = world.sims[user][1].request("stats", timeout=120)
    return {k: int(v) for k, v in (kv.split("=") for kv in reply.split()[1:])}


def case_streams_flood(world):
    """An accepted peer opens 3,000 streams on one channel at once: each
    stream beyond the bound is told DISCONNECT once, and another channel
    keeps answering."""
    body = pattern(4, 10_000)
    web = e2e.HttpServer(body)
    world.server_ini["SYSTEM"]["ENABLEUSER"] = 1   # mallory is accepted: the streams beyond the bound are refused
    world.write_ini("bob", world.server_ini)
    try:
        world.up()
        # The applications in the order alice's streams were opened: channel 0 first.
        names = [s.split(":")[0] for s in sorted(world.streams("bob"), key=lambda s: int(s.rsplit(":", 1)[1]))]
        mallory = Mallory(world)
        before = sim_stats(world, "bob")
        cpu_before = (cpu_seconds(world.hosts["bob"]), cpu_seconds(world.sims["bob"][0]))
        stop = threading.Event()
        result = {}
        watcher = threading.Thread(target=watch_channel, args=(stop, body, result))
        watcher.start()
        t0 = time.monotonic()
        for i in range(1, 3001):
            mallory.send("OPEN %s %d" % (names[2], i))
        # Until every stream beyond the bound is gone again, or 90 s.
        beyond = 3000 - 64
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and mallory.closes < beyond:
            time.sleep(0.5)
        settled = time.monotonic() - t0
        time.sleep(5)
        stop.set()
        watcher.join()
        after = sim_stats(world, "bob")
        commands = after["commands"] - before["commands"]
        cpu = (cpu_seconds(world.hosts["bob"]) - cpu_before[0], cpu_seconds(world.sims["bob"][0]) - cpu_before[1])
        bound_lines = world.hosts["bob"].count("本に達したため")
        log("FIGURE streams-flood streams=3000 closed=%d seconds=%.1f commands=%d worst-http-seconds=%.2f "
            "http-failures=%d cpu-seconds program=%.1f skypesim=%.1f bound-lines=%d"
            % (mallory.closes, settled, commands, result["worst"], len(result["failures"]), *cpu, bound_lines))
        assert mallory.closes >= beyond, "%d of %d streams ended" % (mallory.closes, beyond)
        assert commands < 3 * 3000, "%d commands for 3,000 streams" % commands
        # No request on the other channel ran out of time during the flood
        # (a sanitizer's program is too slow for this).
        if not faults.sanitized(world.hosts["bob"]):
            assert not result["failures"], result["failures"]
        # Once the streams are refused, the other channel answers at once. A
        # sanitizer's program is still working off the flood's notifications.
        if faults.sanitized(world.hosts["bob"]):
            wait_idle(world.hosts["bob"], 300)
        failure, seconds = http_latency(80, body)
        assert failure is None and seconds < 2.0, (failure, seconds)
    finally:
        web.close()


def dlink_request_hex(port, sequence):
    """A data-link CONNECT_REQUEST as a peer writes it."""
    header = bytearray(40)
    struct.pack_into("<HHHHHHH", header, 0, 40, 0, 2, 1, port, 2, 1)
    struct.pack_into("<I", header, 28, sequence)
    return bytes(header).hex()


REFUSED_LOG = "通知のないポートのため拒否"


def case_refused_burst(world):
    """A peer accepted on the FTP channel sends 18,000 data-link requests for
    ports nobody announced in 20 s: each is refused and logged, no
    connection is made, and another channel keeps answering."""
    server = ftp_world(world)
    body = pattern(4, 10_000)
    web = e2e.HttpServer(body)
    listeners = CountingListeners(UNCONFIGURED_PORTS)
    world.server_ini["SYSTEM"]["ENABLEUSER"] = 1   # every contact is accepted
    world.write_ini("bob", world.server_ini)
    try:
        world.up()
        bob = world.hosts["bob"]
        names = faults.application_names(bob)
        mallory = Mallory(world)
        mallory.send("OPEN %s 1" % names[0])
        e2e.wait_until(lambda: 1 in mallory.opened, 20)
        bob.wait_line(e2e.log_line("mallory と　ID="), 20)
        theirs = mallory.opened[1]
        stop = threading.Event()
        result = {}
        watcher = threading.Thread(target=watch_channel, args=(stop, body, result))
        watcher.start()
        total = 18_000
        t0 = time.monotonic()
        for i in range(total):
            mallory.send("DATA %d %s" % (theirs, dlink_request_hex(UNCONFIGURED_PORTS[i % 3], i)))
            if i % 90 == 89:
                # 900 a second
                lag = t0 + (i + 1) / 900.0 - time.monotonic()
                if lag > 0:
                    time.sleep(lag)
        sent = time.monotonic() - t0
        logged_when_sent = bob.count(REFUSED_LOG)
        deadline = time.monotonic() + 240
        while bob.count(REFUSED_LOG) < total and time.monotonic() < deadline:
            time.sleep(0.5)
        done = time.monotonic() - t0
        stop.set()
        watcher.join()
        logged = bob.count(REFUSED_LOG)
        log("FIGURE refused-burst requests=%d send-seconds=%.1f logged-when-sent=%d logged=%d all-seconds=%.1f "
            "rate-per-second=%.0f worst-http-seconds=%.2f http-failures=%d connections=%d"
            % (total, sent, logged_when_sent, logged, done, logged / done, result["worst"],
               len(result["failures"]), listeners.total()))
        assert listeners.total() == 0, "connected to %s" % listeners.counts
        assert logged == total, "%d of %d requests logged" % (logged, total)
        failure, seconds = http_latency(80, body)
        assert failure is None, failure
    finally:
        listeners.close()
        web.close()
        server.close()


def packet_hex(kind, code, port, sequence, payload=b""):
    """A packet as a peer writes it."""
    header = bytearray(40)
    struct.pack_into("<HHHHHHH", header, 0, 40, len(payload), 2, 1, port, kind, code)
    struct.pack_into("<I", header, 28, sequence)
    return (bytes(header) + payload).hex()


def case_held_peer(world):
    """What stays refused to an accepted peer: a main-link connect request
    for another port reaches only the configured forward port; data-link
    requests for ports nobody announced are refused; malformed packets
    (lengths, sequence numbers, kinds, hexadecimal text, 5 MB of text) leave
    the program working."""
    server = ftp_world(world)
    body = pattern(4, 10_000)
    web = e2e.HttpServer(body)
    ftp_host_listeners = CountingListeners(UNCONFIGURED_PORTS)
    local_listeners = CountingListeners((22, 2021), host="127.0.0.1")
    world.server_ini["SYSTEM"]["ENABLEUSER"] = 1
    world.write_ini("bob", world.server_ini)
    try:
        world.up()
        bob = world.hosts["bob"]
        names = [s.split(":")[0] for s in sorted(world.streams("bob"), key=lambda s: int(s.rsplit(":", 1)[1]))]
        mallory = Mallory(world)
        mallory.send("OPEN %s 1" % names[1])
        mallory.send("OPEN %s 2" % names[0])
        assert e2e.wait_until(lambda: 1 in mallory.opened and 2 in mallory.opened, 20), mallory.opened
        http_id, ftp_id = mallory.opened[1], mallory.opened[2]
        time.sleep(1)
        # Main link: ports 22 and 2021 asked, the forward port 18080 connected.
        mark = len(bob.lines)
        mallory.send("DATA %d %s" % (http_id, packet_hex(1, 1, 22, 0)))
        bob.wait_line(e2e.log_line("mallory:TCP接続要求: 127.0.0.1 Port=18080 接続"), 20, start=mark)
        # Data link of the FTP channel: nothing announced, everything refused.
        for i, port in enumerate(UNCONFIGURED_PORTS):
            mallory.send("DATA %d %s" % (ftp_id, packet_hex(2, 1, port, i)))
        e2e.wait_until(lambda: bob.count(REFUSED_LOG) >= 3, 20)
        assert bob.count(REFUSED_LOG) == 3, bob.count(REFUSED_LOG)
        # Malformed packets on the FTP stream.
        malformed = [
            "0" * 79,                                          # odd length
            "zz" * 40,                                         # not hexadecimal
            packet_hex(3, 0, 21, 3)[:60],                      # shorter than a header
            packet_hex(3, 0, 21, 4, b"x" * 20)[:-10],          # payload shorter than it says
            packet_hex(9, 7, 21, 5),                           # unknown kind
            packet_hex(2, 1, 21, 99),                          # sequence out of step
            "41" * 2_500_000,                                  # 5 MB of text
            packet_hex(3, 0, 21, 7, ("\xff\xfe PORT 1,2,3,4,0,22\r\n" * 10).encode("latin-1")),
        ]
        for text in malformed:
            mallory.send("DATA %d %s" % (ftp_id, text))
        time.sleep(5)
        assert bob.p.poll() is None, "the server application ended"
        failure, seconds = http_latency(80, body)
        assert failure is None, failure
        honest_ftp_still_exact(world)
        log("FIGURE held-peer connections ftp-host=%s local=%s refused=%d"
            % (ftp_host_listeners.counts, local_listeners.counts, bob.count(REFUSED_LOG)))
        assert ftp_host_listeners.total() == 0 and local_listeners.total() == 0
    finally:
        ftp_host_listeners.close()
        local_listeners.close()
        web.close()
        server.close()


def case_refused_contact(world):
    """A contact that the accept rule refuses: its stream is told to end and
    logged as refused; nothing is opened for it."""
    try:
        world.up()
        bob = world.hosts["bob"]
        names = [s.split(":")[0] for s in sorted(world.streams("bob"), key=lambda s: int(s.rsplit(":", 1)[1]))]
        mallory = Mallory(world)
        mallory.send("OPEN %s 1" % names[1])
        bob.wait_line(e2e.log_line("mallory と　ID="), 20)
        assert e2e.wait_until(lambda: mallory.closes >= 1, 20), "the stream was not ended"
        assert bob.has("を切断(拒否）"), "no refusal line"
        assert not bob.has("mallory と　ID=%d で接続" % mallory.opened.get(1, -1))
    finally:
        pass


NEVER_READ_PORT = 18092          # forward port of channel 2 in this case
NEVER_READ_STREAMS = 70
NEVER_READ_TAKEN = 63            # 64 streams a channel, alice's among them
NEVER_READ_SECONDS = 30          # of data packets; twice that under a sanitizer, whose program fills slower
NEVER_READ_PAYLOAD = 30_976 - 40   # the largest packet a queue slot takes
NEVER_READ_BACKLOG = 8           # texts per stream left waiting in bob's skypesim
# What the server application may grow by: each taken stream holds at most
# its from-peer queue (30 slots) and 8 held packets of 30,976 bytes, besides
# its three 65,792-byte command, packet and hexadecimal buffers:
# 63 x (38 x 30,976 + 3 x 65,792) = 86.6 MB; 16 MB more for the connections'
# threads and notification texts.
NEVER_READ_GROWTH_KB = (NEVER_READ_TAKEN * (38 * 30_976 + 3 * 65_792)) // 1024 + 16 * 1024
# Under a sanitizer the bound is a multiple of that: shadow memory beside
# every byte used (1/8 for the address sanitizer, whose quarantine of freed
# blocks is held to 32 MB in this case and added; several times the bytes
# and each thread's history for the thread sanitizer).
NEVER_READ_QUARANTINE_MB = 32
# Build kind: growth factor, kB the resident size may still grow by over
# the flood's second half (the other channel's connections go on meanwhile).
NEVER_READ_ROOM = {None: (1, 4096), "asan": (2, 8192), "tsan": (8, 32768)}


class NeverReadingHost:
    """A forward host that accepts connections and never reads them, with
    small receive buffers."""

    def __init__(self, port, host="127.0.0.1"):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)   # taken over by each accepted socket
        self.listener.bind((host, port))
        self.listener.listen(128)
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(c)

    def connections(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.held:
                c.close()


class FloodingMallory(Mallory):
    """Mallory that also reads the program's packets on its streams and
    counts what bob's skypesim acknowledges."""

    def __init__(self, world):
        self.replies = {}     # our stream id: repCode of the program's CONNECT_REPLY
        self.disconnects = 0   # DISCONNECT_REQUESTs the program sent
        self.closed = set()
        self.acked = 0        # text bytes bob's skypesim acknowledged
        super().__init__(world)

    def _read(self):
        self.s.settimeout(None)
        try:
            while True:
                f = self.frame()
                word, _, rest = f.partition(" ")
                with self.lock:
                    self.frames += 1
                    if word in ("CLOSE", "REFUSED"):
                        self.closes += 1
                        self.closed.add(int(rest))
                    elif word == "OPENED":
                        ours, theirs = rest.split()[:2]
                        self.opened[int(ours)] = int(theirs)
                    elif word == "ACK":
                        self.acked += int(rest.split()[1])
                if word == "DATA":
                    ours, text = rest.split(" ", 1)
                    packet = bytes.fromhex(text)
                    if len(packet) >= 40:
                        kind, code = struct.unpack_from("<HH", packet, 10)
                        (rep,) = struct.unpack_from("<H", packet, 16)
                        with self.lock:
                            if kind == 1 and code == 2:
                                self.replies[int(ours)] = rep
                            elif kind == 1 and code == 3:
                                self.disconnects += 1
                    self.send("ACK %d %d" % (self.opened.get(int(ours), 0), len(text)))
        except (EOFError, OSError):
            return

    def taken(self):
        with self.lock:
            return sorted(i for i in self.opened if i not in self.closed)


def credit_packet_hex(kind, code, port, sequence, payload=b""):
    """A packet of a peer that says it counts what it takes (flow credit)
    and then holds its data to no room it is told of."""
    packet = bytearray(bytes.fromhex(packet_hex(kind, code, port, sequence, payload)))
    struct.pack_into("<H", packet, 14, 1)
    return packet.hex()


def sanitizer_kind(proc):
    with open("/proc/%d/maps" % proc.p.pid) as f:
        maps = f.read()
    return "asan" if "libasan" in maps else "tsan" if "libtsan" in maps else None


def case_streams_never_read(world):
    """An accepted peer opens 70 streams on a channel whose forward host
    never reads, and sends data on each taken stream as fast as the program
    takes it: at most 64 streams are held, the server application's memory
    stays within its queues' bound and flat, and another channel answers."""
    body = pattern(4, 10_000)
    web = e2e.HttpServer(body)
    sink = NeverReadingHost(NEVER_READ_PORT)
    world.server_ini["SYSTEM"]["ENABLEUSER"] = 1
    world.server_ini["SERVER"].update(FOWERDHOST3="127.0.0.1", FOWERDPORT3=NEVER_READ_PORT)
    world.write_ini("bob", world.server_ini)
    stop = threading.Event()
    threads = []
    e2e.cap_tcp_buffers()   # the program's sockets fill in a moment too
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=%d" % NEVER_READ_QUARANTINE_MB
    try:
        world.up()
        bob = world.hosts["bob"]
        kind = sanitizer_kind(bob)
        names = [s.split(":")[0] for s in sorted(world.streams("bob"), key=lambda s: int(s.rsplit(":", 1)[1]))]
        mallory = FloodingMallory(world)
        time.sleep(1)
        rss_before = faults.process_figures(bob)["rss_kb"]
        for i in range(1, NEVER_READ_STREAMS + 1):
            mallory.send("OPEN %s %d" % (names[2], i))
        settled = e2e.wait_until(lambda: len(mallory.opened) >= NEVER_READ_STREAMS
                                 and mallory.closes >= NEVER_READ_STREAMS - NEVER_READ_TAKEN, 60)
        time.sleep(2)
        taken = mallory.taken()
        log("streams opened=%d taken=%d closed=%d" % (len(mallory.opened), len(taken), mallory.closes))
        assert settled, "streams: opened %d, closed %d" % (len(mallory.opened), mallory.closes)
        assert len(taken) <= NEVER_READ_TAKEN, "%d streams held beside alice's" % len(taken)
        for ours in taken:
            mallory.send("DATA %d %s" % (mallory.opened[ours], packet_hex(1, 1, 2401, 0)))
        e2e.wait_until(lambda: len(mallory.replies) >= len(taken), 60)
        connected = [i for i in taken if mallory.replies.get(i) == 1]
        assert len(connected) == len(taken), "connect replies %s" % mallory.replies
        assert e2e.wait_until(lambda: sink.connections() >= len(taken), 30), sink.connections()

        samples = []   # (seconds into the flood, resident kB, texts the program read)
        reads0 = sim_stats(world, "bob")["reads"]
        sent = [0]

        def flood():
            payload = pattern(7, NEVER_READ_PAYLOAD)
            sequence = {i: 1 for i in connected}
            bobs = {i: mallory.opened[i] for i in connected}
            # Every other stream speaks as a peer that claims flow credit:
            # the program then takes more before it stops reading that stream.
            encode = {i: credit_packet_hex if n % 2 else packet_hex for n, i in enumerate(connected)}
            backlog = NEVER_READ_BACKLOG * len(connected)
            n = 0
            while not stop.is_set():
                read = sim_stats(world, "bob")["reads"] - reads0
                room = backlog - (sent[0] - read)
                if room <= 0:
                    stop.wait(0.1)
                    continue
                for _ in range(room):
                    i = connected[n % len(connected)]
                    n += 1
                    mallory.send("DATA %d %s" % (bobs[i], encode[i](3, 0, 2401, sequence[i], payload)))
                    sequence[i] += 1
                    sent[0] += 1

        def sample():
            while not stop.is_set():
                if bob.p.poll() is None:
                    samples.append((time.monotonic() - t0, faults.process_figures(bob)["rss_kb"],
                                    sim_stats(world, "bob")["reads"] - reads0))
                stop.wait(0.5)

        seconds = NEVER_READ_SECONDS * (2 if kind else 1)
        result = {}
        t0 = time.monotonic()
        threads = [threading.Thread(target=flood, daemon=True), threading.Thread(target=sample, daemon=True),
                   threading.Thread(target=watch_channel, args=(stop, body, result), daemon=True)]
        for t in threads:
            t.start()
        while time.monotonic() - t0 < seconds and bob.p.poll() is None:
            time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join(60)
        assert bob.p.poll() is None, "the server application ended"
        held = [s for s in world.streams("bob") if s.startswith(names[2] + ":mallory:")]
        failure, _ = http_latency(80, body, 60)
        half = [s for s in samples if s[0] >= seconds / 2]
        mid, end = half[0], samples[-1]
        peak = max(s[1] for s in samples)
        factor, flat = NEVER_READ_ROOM[kind]
        bound = NEVER_READ_GROWTH_KB * factor + (NEVER_READ_QUARANTINE_MB * 1024 if kind == "asan" else 0)
        log("resident kB during the flood: %s" % " ".join("%.0fs=%d" % s[:2] for s in samples[::6]))
        log("FIGURE streams-never-read streams=%d held=%d closes=%d forward-connections=%d "
            "rss-kb before=%d peak=%d mid=%d end=%d growth-bound-kb=%d texts-sent=%d texts-read=%d "
            "read-second-half=%d acked-bytes=%d disconnects=%d worst-http-seconds=%.2f http-failures=%d"
            % (NEVER_READ_STREAMS, len(held), mallory.closes, sink.connections(), rss_before, peak, mid[1],
               end[1], bound, sent[0], end[2], end[2] - mid[2], mallory.acked // 2, mallory.disconnects,
               result.get("worst", 0), len(result.get("failures", [])) + (failure is not None)))
        assert len(held) == len(taken) and len(held) + mallory.closes == NEVER_READ_STREAMS, \
            (held, mallory.closes)
        assert sink.connections() == len(taken), "%d forward connections" % sink.connections()
        assert peak - rss_before <= bound, "resident size grew by %d kB (bound %d kB)" % (peak - rss_before, bound)
        assert end[1] - mid[1] <= flat, \
            "resident size still growing: %d kB at %.0f s, %d kB at %.0f s" % (mid[1], mid[0], end[1], end[0])
        assert not result.get("failures"), result.get("failures", [])[:3]
        assert failure is None, failure
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        sink.close()
        web.close()


CASES = {
    "split_epsv_reply": case_split_epsv_reply,
    "split_passive_reply": case_split_passive_reply,
    "port_flood": case_port_flood,
    "streams_flood": case_streams_flood,
    "refused_burst": case_refused_burst,
    "held_peer": case_held_peer,
    "refused_contact": case_refused_contact,
    "streams_never_read": case_streams_never_read,
}


if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
