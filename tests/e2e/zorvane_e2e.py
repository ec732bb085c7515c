#!/usr/bin/python3
"""Whole-system runs: two desktops, two skypesims (alice, bob), the program
(zorvanefortcp, offscreen) as client application (alice) and as server
application (bob), real servers behind the server application and real
clients in front of the client.

The program is watched the way a user's files show it: its "-D119" trace on
standard output and its event-log files (LOG0.log, LOG1.log in its program
directory), whose lines join the trace lines as "EVENTLOG <line>".

Each case runs in a network namespace of its own (unshare -n, as root), so
the channel ports (21, 80, ...) are free whatever else runs on the machine.

usage: zorvane_e2e.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_e2e.py --list
"""
import argparse
import ftplib
import hashlib
import http.server
import io
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BOB_LISTEN = ("127.0.0.1", 47001)
FTP_HOST = "127.0.0.2"          # the FTP server's own loopback address, port 21
HTTP_PORT = 18080               # forward port of channel 1
BULK_PORT = 19023               # forward port of channel 4
CLOSED_PORT = 19999             # forward port of channel 3: nothing listens
CLIENT_PORTS = [21, 80, 2401, 5900, 9023]


def log(*args):
    print("[e2e %7.2f]" % (time.monotonic() - START), *args, flush=True)


START = time.monotonic()


# ---------------------------------------------------------------- processes

class Proc:
    """A child process whose standard output is collected line by line."""

    def __init__(self, name, argv, env, cwd=None):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, predicate, timeout, start=0):
        """Index of the first line from `start` on that satisfies predicate."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and i >= len(self.lines)):
                    raise AssertionError("%s: no matching line within %ss (exit %s)"
                                         % (self.name, timeout, self.p.poll()))
                self.cond.wait(min(left, 0.2))

    def has(self, text):
        with self.cond:
            return any(text in line for line in self.lines)

    def count(self, text):
        with self.cond:
            return sum(1 for line in self.lines if text in line)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(5)
        return self.p.returncode

    def dump(self, last=60):
        with self.cond:
            tail = self.lines[-last:]
        print("----- %s (last %d lines)" % (self.name, len(tail)))
        for line in tail:
            print("  " + line)


# Trace line of the main window when the Skype link reports a status.
LINK_TRACE = "notify from SkypeCom status chenge %d"
# Event-log text of the program's start line, and of a stream cancelled locally.
START_LOG = ":EV:ZorvaneForTCP "
CANCEL_LOG = "をキャンセル"
# Event-log lines among the program's lines (no trace line begins so).
EVENTLOG = "EVENTLOG "


def link_status(status):
    """Predicate: the trace line of link status `status` (a trace printed
    before it without a line end may stand in front of it)."""
    return lambda line: line.endswith(LINK_TRACE % status)


def log_line(text):
    """Predicate: an event-log line that contains text."""
    return lambda line: line.startswith(EVENTLOG) and text in line


class Program(Proc):
    """zorvanefortcp with "-D119": its trace lines, and the lines its event
    log appends to LOG0.log and LOG1.log, as "EVENTLOG <line>"."""

    LOG_FILES = ("LOG0.log", "LOG1.log")

    def __init__(self, name, argv, env, cwd, directory):
        self.directory = directory
        self.offsets = {}
        self.partial = {}
        super().__init__(name, argv, env, cwd)
        self.watcher = threading.Thread(target=self._watch_logs, daemon=True)
        self.watcher.start()

    def _read_logs(self):
        for name in self.LOG_FILES:
            path = os.path.join(self.directory, name)
            try:
                with open(path, "rb") as f:
                    f.seek(0, os.SEEK_END)
                    size = f.tell()
                    offset = self.offsets.get(name, 0)
                    if size < offset:      # the file was started afresh
                        offset = 0
                        self.partial[name] = b""
                    f.seek(offset)
                    data = self.partial.get(name, b"") + f.read(size - offset)
                    self.offsets[name] = size
            except OSError:
                continue
            *complete, rest = data.split(b"\n")
            self.partial[name] = rest
            if complete:
                with self.cond:
                    for raw in complete:
                        self.lines.append(EVENTLOG + raw.decode("utf-8", "replace").rstrip("\r"))
                    self.cond.notify_all()

    def _watch_logs(self):
        while self.p.poll() is None:
            self._read_logs()
            time.sleep(0.1)
        self._read_logs()

    def wait_count(self, predicate, count, timeout, start=0):
        """Waits for `count` lines from `start` on that satisfy predicate."""
        i = start
        for _ in range(count):
            i = self.wait_line(predicate, timeout, start=i) + 1
        return i


class Control:
    """skypesim's control channel: one command line, one reply line."""

    def __init__(self, path):
        self.path = path

    def request(self, line, timeout=10):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.path)
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode("utf-8", "replace").strip()


# ---------------------------------------------------------------- the world

def ini_text(sections):
    out = []
    for name, keys in sections.items():
        out.append("[%s]" % name)
        out.extend("%s=%s" % kv for kv in keys.items())
    return "\r\n".join(out) + "\r\n"


class World:
    def __init__(self, host_exe, sim_exe, forward_host1="127.0.0.1", debug=True):
        self.host_exe = host_exe
        self.debug = debug   # "-D119": the trace lines besides the event log
        self.sim_exe = sim_exe
        self.root = tempfile.mkdtemp(prefix="zorvane-e2e-")
        self.procs = []
        self.sims = {}
        self.hosts = {}
        self.desk = {u: os.path.join(self.root, "desktop-" + u) for u in ("alice", "bob")}
        self.prog = {u: os.path.join(self.root, "program-" + u) for u in ("alice", "bob")}
        for d in list(self.desk.values()) + list(self.prog.values()):
            os.makedirs(d, mode=0o700)
        for u in ("alice", "bob"):
            os.symlink(host_exe, os.path.join(self.prog[u], "zorvanefortcp"))
        # alice: client application, auto-connects to bob.
        self.write_ini("alice", {
            "SYSTEM": {"APPMODE": 1},
            "CLIENT": {"AUTOCONNECT": 1, "AUTOCONNECTUSER": "bob"},
        })
        # bob: server application; forwards channel 0 to the FTP server,
        # 1 to the HTTP server, 3 to a closed port, 4 to the bulk server.
        self.server_ini = {
            "SYSTEM": {"APPMODE": 0, "ENABLEUSER": 0},
            "SERVER": {"FOWERDHOST1": FTP_HOST, "FOWERDPORT1": 21,
                       "FOWERDHOST2": forward_host1, "FOWERDPORT2": HTTP_PORT,
                       "FOWERDHOST4": "127.0.0.1", "FOWERDPORT4": CLOSED_PORT,
                       "FOWERDHOST5": "127.0.0.1", "FOWERDPORT5": BULK_PORT},
        }
        self.write_ini("bob", self.server_ini)

    def write_ini(self, user, sections):
        with open(os.path.join(self.prog[user], "ZorvaneForTcp.ini"), "w") as f:
            f.write(ini_text(sections))

    def env(self, user):
        e = dict(os.environ)
        e["ZORVANE_DESKTOP"] = self.desk[user]
        e["QT_QPA_PLATFORM"] = "offscreen"
        return e

    def start_sim(self, user):
        control = os.path.join(self.root, "control-" + user)
        if os.path.exists(control):
            os.unlink(control)
        if user == "bob":
            argv = ["--user", "bob", "--contact", "alice",
                    "--listen", "%s:%d" % BOB_LISTEN]
        else:
            argv = ["--user", "alice", "--contact", "bob@%s:%d" % BOB_LISTEN]
        p = Proc("skypesim-" + user,
                 [self.sim_exe] + argv + ["--control", control],
                 self.env(user))
        self.procs.append(p)
        p.wait_line(lambda line: line.startswith("skypesim ready"), 20)
        self.sims[user] = (p, Control(control))
        return p

    def start_host(self, user):
        """The program in its program directory, started (with "-D119" unless
        the world runs without it) from another working directory; ready once
        its start line is logged."""
        argv = [os.path.join(self.prog[user], "zorvanefortcp")] + (["-D119"] if self.debug else [])
        p = Program("host-" + user, argv, self.env(user), cwd=self.root,
                    directory=self.prog[user])
        self.procs.append(p)
        p.wait_line(log_line(START_LOG), 20)
        self.hosts[user] = p
        return p

    def streams(self, user):
        reply = self.sims[user][1].request("streams")
        assert reply.startswith("OK"), reply
        return reply[2:].split()

    def wait_streams(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.streams("alice")) >= count and len(self.streams("bob")) >= count:
                return
            time.sleep(0.2)
        raise AssertionError("streams not up: alice=%s bob=%s"
                             % (self.streams("alice"), self.streams("bob")))

    def wait_listening(self, port, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ("0100007F:%04X" % port) in listening_sockets():
                return
            time.sleep(0.1)
        raise AssertionError("client application does not listen on %d" % port)

    def up(self):
        """Both skypesims, both hosts, five streams, the five local ports."""
        self.start_sim("bob")
        self.start_sim("alice")
        self.start_host("bob")
        self.start_host("alice")
        self.wait_streams(5)
        for port in CLIENT_PORTS:
            self.wait_listening(port)
        log("tunnel up: alice streams", self.streams("alice"))

    def close(self, failed):
        for p in reversed(self.procs):
            p.stop()
        reports = [p for p in self.procs if sanitizer_report(p)]
        if failed or reports:
            for p in self.procs:
                p.dump()
        shutil.rmtree(self.root, ignore_errors=True)
        if reports and not failed:
            raise AssertionError("sanitizer report from %s: %s"
                                 % (reports[0].name, sanitizer_report(reports[0])))


# First lines of the address, leak, undefined-behaviour and thread sanitizers' reports.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ThreadSanitizer:")


def sanitizer_report(proc):
    """The first line of a sanitizer report in a process's output, or None."""
    with proc.cond:
        for line in proc.lines:
            if not line.startswith(EVENTLOG) and any(m in line for m in SANITIZER_MARKS):
                return line
    return None


def listening_sockets():
    """Local addresses in LISTEN state, as /proc/net/tcp spells them."""
    out = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A":
                out.add(fields[1])
    return out


# ---------------------------------------------------------------- servers

def pattern(seed, size):
    """Deterministic pseudo-random bytes."""
    rnd = random.Random(seed)
    return rnd.randbytes(size)


class HttpServer:
    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", HTTP_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def send_all_recv_all(sock, outgoing, incoming_size, result):
    """Sends outgoing while receiving incoming_size bytes; result gets the
    sha256 of what arrived, the byte count, and when the first and the last
    bytes came (with the first chunk's length)."""
    result.update(first=None, first_len=0, last=None)
    def sender():
        try:
            view = memoryview(outgoing)
            while view:
                n = sock.send(view[:65536])
                view = view[n:]
        except OSError as e:
            result["send_error"] = str(e)

    t = threading.Thread(target=sender, daemon=True)
    t.start()
    h = hashlib.sha256()
    got = 0
    while got < incoming_size:
        chunk = sock.recv(min(1 << 20, incoming_size - got))
        if not chunk:
            break
        now = time.monotonic()
        if result["first"] is None:
            result["first"], result["first_len"] = now, len(chunk)
        result["last"] = now
        h.update(chunk)
        got += len(chunk)
    t.join(600)
    result["hash"] = h.hexdigest()
    result["bytes"] = got


# ---------------------------------------------------------------- cases

def case_http(world):
    body = pattern(1, 300_000)
    server = HttpServer(body)
    try:
        world.up()
        t0 = time.monotonic()
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", "-",
                              "http://127.0.0.1:80/file"], capture_output=True, timeout=90)
        assert out.returncode == 0, out.stderr.decode()
        assert hashlib.sha256(out.stdout).hexdigest() == hashlib.sha256(body).hexdigest(), \
            "body differs (%d bytes)" % len(out.stdout)
        log("HTTP GET of %d bytes in %.2fs" % (len(body), time.monotonic() - t0))
        # First byte back: connect, send one request, time to the first byte.
        t0 = time.monotonic()
        s = socket.create_connection(("127.0.0.1", 80))
        s.sendall(b"GET /x HTTP/1.0\r\n\r\n")
        first = s.recv(1)
        log("FIGURE first-byte-ms %.1f" % ((time.monotonic() - t0) * 1000))
        assert first == b"H"
        s.close()
    finally:
        server.close()


def bulk_server(size, seed_out, result):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(4)

    def serve():
        conn, _ = ls.accept()
        ls.close()   # one connection; the port is free for the next server
        send_all_recv_all(conn, pattern(seed_out, size), size, result)
        time.sleep(1)
        conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return t


def case_bulk(world, size=50_000_000):
    server_result = {}
    server = bulk_server(size, 22, server_result)
    world.up()
    s = socket.create_connection(("127.0.0.1", 9023))
    client_result = {}
    t0 = time.monotonic()
    send_all_recv_all(s, pattern(11, size), size, client_result)
    server.join(900)
    elapsed = time.monotonic() - t0
    s.close()
    want_to_client = hashlib.sha256(pattern(22, size)).hexdigest()
    want_to_server = hashlib.sha256(pattern(11, size)).hexdigest()
    assert client_result.get("bytes") == size, client_result
    assert client_result["hash"] == want_to_client, "bytes to the client differ"
    assert server_result.get("bytes") == size, server_result
    assert server_result["hash"] == want_to_server, "bytes to the server differ"
    log("FIGURE bulk-both-ways bytes=%d seconds=%.1f per-direction-Bps=%.0f ratio=%.3f"
        % (size, elapsed, size / elapsed, size / elapsed / 512000))


class FtpServer:
    def __init__(self, root, port=21, **handler_attrs):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import ThreadedFTPServer
        import logging
        # A handler of our own keeps pyftpdlib from configuring its chatty log.
        quiet = logging.getLogger("pyftpdlib")
        quiet.addHandler(logging.NullHandler())
        quiet.setLevel(logging.WARNING)
        auth = DummyAuthorizer()
        auth.add_user("user", "secret", root, perm="elradfmw")
        # The default handler: it refuses a PORT or EPRT that names another
        # address than its control connection's peer, as vsftpd does.
        # handler_attrs: a case's callbacks (on_file_received, ...) and
        # data channel class.
        handler = type("Handler", (FTPHandler,), handler_attrs)
        handler.authorizer = auth
        self.server = ThreadedFTPServer((FTP_HOST, port), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.close_all()


def ftp_round_trip(ftp, files, served, label, upload):
    """RETR of served.bin and STOR of upload, both compared; then QUIT."""
    buf = io.BytesIO()
    t0 = time.monotonic()
    ftp.retrbinary("RETR served.bin", buf.write)
    assert buf.getvalue() == served, "%s RETR differs (%d bytes)" % (label, len(buf.getvalue()))
    log("FIGURE %s-retr bytes=%d seconds=%.2f" % (label, len(served), time.monotonic() - t0))
    name = "up-%s.bin" % label
    ftp.storbinary("STOR " + name, io.BytesIO(upload))
    with open(os.path.join(files, name), "rb") as f:
        assert f.read() == upload, "%s STOR differs" % label
    ftp.quit()


def case_ftp(world):
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    served = pattern(5, 5_000_000)
    with open(os.path.join(files, "served.bin"), "wb") as f:
        f.write(served)
    server = FtpServer(files)
    try:
        world.up()
        ended = "TCP切断要求(d-link)"
        for passive in (True, False):
            mode = "passive" if passive else "active"
            before = {u: world.hosts[u].count(ended) for u in ("alice", "bob")}
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", 21, timeout=60)
            ftp.login("user", "secret")
            ftp.set_pasv(passive)
            listing = []
            ftp.retrlines("LIST", listing.append)
            assert any("served.bin" in line for line in listing), listing
            ftp_round_trip(ftp, files, served, mode, pattern(6 if passive else 7, 5_000_000))
            log("FTP %s: LIST, RETR, STOR compared" % mode)
            # One line per data link's end (LIST, RETR, STOR), on each side.
            time.sleep(1)
            lines = {u: world.hosts[u].count(ended) - before[u] for u in ("alice", "bob")}
            log("FIGURE ftp %s d-link-end-lines=%s" % (mode, lines))
            assert lines == {"alice": 3, "bob": 3}, "%s: %s lines %s" % (mode, ended, lines)
    finally:
        server.close()


def case_ftp_other_port(world):
    """The FTP channel forwarded to a server on another port than 21: a
    listing comes through, and the server's close after QUIT reaches the
    local client."""
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    with open(os.path.join(files, "listed.txt"), "w") as f:
        f.write("x")
    server = FtpServer(files, port=2121)
    world.server_ini["SERVER"]["FOWERDPORT1"] = 2121
    world.write_ini("bob", world.server_ini)
    try:
        world.up()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=60)
        ftp.login("user", "secret")
        listing = []
        ftp.retrlines("LIST", listing.append)
        assert any("listed.txt" in line for line in listing), listing
        ftp.sock.sendall(b"QUIT\r\n")
        assert ftp.getresp().startswith("221"), "no answer to QUIT"
        assert wait_closed(ftp.sock, 20), "the server's close did not reach the client"
        log("FTP on port 2121: LIST, then the server's close after QUIT")
    finally:
        server.close()


class ExtendedFtp(ftplib.FTP):
    """ftplib speaking EPSV and EPRT (as it does over IPv6) on IPv4."""

    def makepasv(self):
        return ftplib.parse229(self.sendcmd("EPSV"), self.sock.getpeername())

    def makeport(self):
        sock = socket.create_server((self.sock.getsockname()[0], 0), backlog=1)
        self.sendeprt(sock.getsockname()[0], sock.getsockname()[1])
        if self.timeout is not None:
            sock.settimeout(self.timeout)
        return sock


def ftp_login(cls=ftplib.FTP):
    ftp = cls()
    ftp.connect("127.0.0.1", 21, timeout=60)
    ftp.login("user", "secret")
    return ftp


def ftp_files(world, size):
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    served = pattern(11, size)
    with open(os.path.join(files, "served.bin"), "wb") as f:
        f.write(served)
    return files, served


def curl(args, timeout=120):
    """curl with its verbose lines; (exit code, the protocol lines it sent
    and received, seconds)."""
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", str(timeout)] + args,
                       capture_output=True, text=True, timeout=timeout + 10)
    lines = [l for l in r.stderr.splitlines() if l.startswith(("> ", "< "))]
    return r.returncode, lines, time.monotonic() - t0, r.stderr


def sent(lines, command):
    return [l for l in lines if l.upper().startswith("> " + command)]


def case_ftp_extended(world):
    """EPSV and EPRT through the tunnel against pyftpdlib's default handler:
    ftplib and curl, a RETR and a STOR each, byte for byte, without falling
    back to PASV or PORT."""
    files, served = ftp_files(world, 1_000_000)
    server = FtpServer(files)
    try:
        world.up()
        for passive in (True, False):
            mode = "EPSV" if passive else "EPRT"
            ftp = ftp_login(ExtendedFtp)
            ftp.set_pasv(passive)
            ftp_round_trip(ftp, files, served, "ftplib-" + mode, pattern(12 if passive else 13, 700_000))
            log("ftplib %s: RETR and STOR compared" % mode)

        # curl: EPSV by default, EPRT with -P; neither may fall back.
        url = "ftp://user:secret@127.0.0.1/"
        out = os.path.join(world.root, "curl.bin")
        upload = pattern(14, 600_000)
        up = os.path.join(world.root, "curl-up.bin")
        with open(up, "wb") as f:
            f.write(upload)
        for mode, extra, fallback in (("EPSV", [], "PASV"), ("EPRT", ["-P", "127.0.0.1"], "PORT")):
            code, lines, seconds, err = curl(extra + ["-o", out, url + "served.bin"])
            assert code == 0, "curl %s RETR failed (%d): %s" % (mode, code, err[-2000:])
            with open(out, "rb") as f:
                assert f.read() == served, "curl %s RETR differs" % mode
            assert sent(lines, mode) and not sent(lines, fallback), \
                "curl did not keep to %s: %s" % (mode, [l for l in lines if mode in l or fallback in l])
            log("FIGURE curl-%s-retr bytes=%d seconds=%.2f" % (mode, len(served), seconds))
            name = "curl-%s.bin" % mode
            code, lines, seconds, err = curl(extra + ["-T", up, url + name])
            assert code == 0, "curl %s STOR failed (%d): %s" % (mode, code, err[-2000:])
            assert sent(lines, mode) and not sent(lines, fallback), "curl %s STOR fell back" % mode
            with open(os.path.join(files, name), "rb") as f:
                assert f.read() == upload, "curl %s STOR differs" % mode
            log("curl %s: RETR and STOR compared" % mode)
    finally:
        server.close()


def listeners_at(port):
    """The addresses (as /proc/net/tcp spells them) listening on port."""
    return {a for a in listening_sockets() if a.endswith(":%04X" % port)}


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def case_ftp_data_listeners(world):
    """The 227 reply names where the client reached the client application,
    taken as written it works, its data listener listens there only, and an
    unused data listener ends with its FTP session on either side."""
    files, served = ftp_files(world, 300_000)
    server = FtpServer(files)
    try:
        world.up()
        # Taken as written (curl --no-ftp-skip-pasv-ip, many GUI clients).
        ftp = ftp_login()
        ftp.trust_server_pasv_ipv4_address = True
        buf = io.BytesIO()
        ftp.retrbinary("RETR served.bin", buf.write)
        assert buf.getvalue() == served, "RETR through the 227's own address differs"
        reply = ftp.sendcmd("PASV")
        host, port = ftplib.parse227(reply)
        assert host == "127.0.0.1", "227 names %s: %s" % (host, reply)
        assert listeners_at(port) == {"0100007F:%04X" % port}, \
            "data listener of port %d listens at %s" % (port, listeners_at(port))
        ftp.quit()
        t0 = time.monotonic()
        assert wait_until(lambda: not listeners_at(port), 10), \
            "the unused data listener %d still listens after QUIT" % port
        log("FIGURE pasv-listener-gone-after-quit seconds=%.2f" % (time.monotonic() - t0))

        # A PORT the FTP server refuses (no login yet): the server
        # application's data listener ends with the session too.
        before = listening_sockets()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=60)
        try:
            ftp.sendcmd("PORT 127,0,0,1,200,10")
            raise AssertionError("PORT before login was taken")
        except ftplib.error_perm as e:
            log("PORT refused by the FTP server: %s" % e)
        made = listening_sockets() - before
        assert made and all(a.startswith("0100007F:") for a in made), \
            "the server application's data listener: %s" % made
        ftp.quit()
        t0 = time.monotonic()
        assert wait_until(lambda: not (listening_sockets() & made), 10), \
            "the refused PORT's data listener still listens after QUIT: %s" % made
        log("FIGURE port-listener-gone-after-quit seconds=%.2f" % (time.monotonic() - t0))
    finally:
        server.close()


def refused_end(s):
    """How a connection whose forward host refused ends: "reset", else what it read."""
    try:
        return s.recv(10)
    except ConnectionResetError:
        return "reset"


def case_forward_down(world):
    world.up()
    # Channel 3 forwards to a port where nothing listens.
    s = socket.create_connection(("127.0.0.1", 5900))
    s.settimeout(30)
    t0 = time.monotonic()
    end = refused_end(s)
    assert end == "reset", "expected the local connection to be reset, got %r" % end
    log("forward down: local connection reset after %.2fs" % (time.monotonic() - t0))
    s.close()
    world.hosts["alice"].wait_line(log_line("5900"), 10)
    # The channel still works for the next connection attempt: asked again.
    s = socket.create_connection(("127.0.0.1", 5900))
    s.settimeout(30)
    assert refused_end(s) == "reset"
    s.close()


def transfer_in_progress(world, at_least=1_000_000):
    """A bulk transfer on channel 4 that has delivered at least `at_least`
    bytes to the local program; returns the local socket and the count."""
    bulk_server(20_000_000, 22, {})
    world.up()
    s = socket.create_connection(("127.0.0.1", 9023))
    s.settimeout(60)
    got = 0
    while got < at_least:
        chunk = s.recv(65536)
        assert chunk, "connection closed too early"
        got += len(chunk)
    return s, got


def case_skypesim_killed(world):
    s, got = transfer_in_progress(world)
    alice_sim, _ = world.sims["alice"]
    killed = len(world.hosts["alice"].lines)
    alice_sim.p.kill()
    alice_sim.p.wait()
    log("skypesim of alice killed after %d bytes" % got)
    host = world.hosts["alice"]
    # The next command fails: the link is lost and every stream cancelled.
    lost = host.wait_line(link_status(0), 30, start=killed)
    host.wait_count(log_line(CANCEL_LOG), 5, 30, start=lost)
    assert wait_closed(s, 30), "local connection still open"
    s.close()
    assert host.p.poll() is None, "client application died"
    mark = len(host.lines)
    world.start_sim("alice")
    host.wait_line(link_status(1), 30, start=mark)
    world.wait_streams(5)
    log("re-attached, streams up again")


def wait_closed(sock, timeout):
    """True when the peer closes the connection (reads what still arrives)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if not chunk:
            return True
    return False


def case_commands_fail(world):
    """Skype refuses a command in the middle of a transfer: the link is lost,
    every stream is cancelled and the local connection closed; the link then
    attaches again and the channel carries a new connection byte for byte."""
    s, got = transfer_in_progress(world)
    host = world.hosts["alice"]
    mark = len(host.lines)
    assert world.sims["alice"][1].request("fail 1") == "OK"
    lost = host.wait_line(link_status(0), 30, start=mark)
    host.wait_count(log_line(CANCEL_LOG), 5, 30, start=lost)
    assert wait_closed(s, 30), "local connection still open"
    s.close()
    log("command refused after %d bytes: link lost, streams cancelled, connection closed" % got)
    host.wait_line(link_status(1), 30, start=mark)
    log("attached again")
    world.wait_streams(5, timeout=120)
    for port in CLIENT_PORTS:
        world.wait_listening(port)
    log("streams up again: %s" % world.streams("alice"))
    # A new connection through channel 4, checked end to end.
    size = 2_000_000
    result, server_result = {}, {}
    server = bulk_server(size, 22, server_result)
    c = socket.create_connection(("127.0.0.1", 9023))
    send_all_recv_all(c, pattern(11, size), size, result)
    server.join(60)
    c.close()
    assert result.get("hash") == hashlib.sha256(pattern(22, size)).hexdigest(), result
    assert server_result.get("hash") == hashlib.sha256(pattern(11, size)).hexdigest(), server_result
    assert host.p.poll() is None and world.hosts["bob"].p.poll() is None
    log("attached again; a new connection carried %d bytes each way" % size)


def case_demo(world):
    """What the README's demo command shows: a tunnel between two desktops,
    a web page and an FTP download through it, and the event logs."""
    page = ("<html><body>Hello through the tunnel, %s</body></html>\n"
            % time.strftime("%Y-%m-%d %H:%M:%S")).encode()
    server = HttpServer(page)
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    served = pattern(9, 1_000_000)
    with open(os.path.join(files, "demo.bin"), "wb") as f:
        f.write(served)
    ftp_server = FtpServer(files)
    try:
        print("Starting two Skype stand-ins (alice, bob) on two desktops,")
        print("the client application for alice and the server application for bob ...")
        world.up()
        print("\nAlice's client application listens on 127.0.0.1 ports %s." % CLIENT_PORTS)
        print("\n$ curl http://127.0.0.1:80/   (through channel 1 to bob's web server)")
        out = subprocess.run(["curl", "-sS", "--max-time", "30", "http://127.0.0.1:80/"],
                             capture_output=True, timeout=60)
        print(out.stdout.decode("utf-8", "replace").rstrip() or out.stderr.decode())
        print("\nFTP through channel 0 (passive mode): LIST and RETR of a 1 MB file")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=60)
        ftp.login("user", "secret")
        ftp.retrlines("LIST", lambda line: print("  " + line))
        buf = io.BytesIO()
        t0 = time.monotonic()
        ftp.retrbinary("RETR demo.bin", buf.write)
        seconds = time.monotonic() - t0
        ftp.quit()
        print("  %d bytes in %.1f s, %s" % (len(buf.getvalue()), seconds,
              "identical" if buf.getvalue() == served else "DIFFERENT"))
        time.sleep(0.5)
        for user in ("alice", "bob"):
            print("\nEvent log of %s (%s application):" % (user, "client" if user == "alice" else "server"))
            for line in world.hosts[user].lines:
                if line.startswith(EVENTLOG):
                    print("  " + line[len(EVENTLOG):])
        assert buf.getvalue() == served and out.returncode == 0
    finally:
        ftp_server.close()
        server.close()


# ------------------------------------------- small buffers, slow readers

SLOW_SIZE = 819_200             # 80 packets of 10,240 bytes
SLOW_RATE = 200 * 1024          # bytes per second of a slow reader (a fixture)


def cap_tcp_buffers(limit=65536):
    """Caps the TCP buffers of this case's network namespace."""
    if os.environ.get("ZORVANE_E2E_NETNS") != "1":
        log("no network namespace of our own: TCP buffers left as they are")
        return
    for name in ("tcp_rmem", "tcp_wmem"):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write("4096 16384 %d" % limit)
    log("TCP buffers capped at %d bytes" % limit)


def slow_read(sock, rate=SLOW_RATE, limit=30, block=65536):
    """Reads until the other end closes, about `rate` bytes a second in
    reads of up to `block` bytes. Returns (bytes, seconds from the last byte
    to the close, closed)."""
    sock.settimeout(limit)
    data = bytearray()
    last = time.monotonic()
    try:
        while True:
            chunk = sock.recv(block)
            if not chunk:
                return bytes(data), time.monotonic() - last, True
            data += chunk
            last = time.monotonic()
            time.sleep(len(chunk) / rate)
    except (socket.timeout, ConnectionResetError):
        return bytes(data), time.monotonic() - last, False


def one_shot_server(port, host="127.0.0.1"):
    """A listener behind the server application."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(4)
    return ls


def slow_transfer(world, download, seed):
    """One transfer of SLOW_SIZE bytes through channel 1 read slowly at the
    far end; asserts every byte, then the close."""
    ls = one_shot_server(HTTP_PORT)
    body = pattern(seed, SLOW_SIZE)
    result = {}

    def serve():
        conn, _ = ls.accept()
        if download:
            conn.sendall(body)
            conn.close()
        else:
            result["data"], result["close_after"], result["closed"] = slow_read(conn)
            conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    s = socket.create_connection(("127.0.0.1", 80))
    if download:
        got, close_after, closed = slow_read(s)
    else:
        s.sendall(body)
        s.close()
        t.join(180)
        got, close_after, closed = result.get("data", b""), result.get("close_after"), result.get("closed")
    t.join(180)
    ls.close()
    s.close()
    way = "download" if download else "upload"
    log("FIGURE slow-%s bytes=%d of %d closed=%s seconds-last-byte-to-close=%s"
        % (way, len(got), SLOW_SIZE, closed, "%.2f" % close_after if close_after is not None else "-"))
    assert len(got) == SLOW_SIZE, "%s: %d of %d bytes" % (way, len(got), SLOW_SIZE)
    assert got == body, "%s: bytes differ" % way
    assert closed, "%s: connection not closed" % way


def case_slow_reader(world):
    """Channel 1 with capped TCP buffers and a reader at about 200 KB/s, in
    both directions; after each transfer the channel takes a new connection."""
    cap_tcp_buffers()
    world.up()
    for i in range(5):
        slow_transfer(world, download=i % 2 == 0, seed=31 + i)


def case_slow_ftp(world):
    """An FTP download read at about 200 KB/s with capped TCP buffers: every
    byte, then the close, then a second session that works."""
    cap_tcp_buffers()
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    served = pattern(8, SLOW_SIZE)
    with open(os.path.join(files, "slow.bin"), "wb") as f:
        f.write(served)
    server = FtpServer(files)
    try:
        world.up()
        for passive in (True, False):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", 21, timeout=60)
            ftp.login("user", "secret")
            ftp.set_pasv(passive)
            got = bytearray()

            def slowly(chunk):
                got.extend(chunk)
                time.sleep(len(chunk) / SLOW_RATE)

            reply = ftp.retrbinary("RETR slow.bin", slowly, blocksize=4096)
            log("FIGURE slow-ftp-%s bytes=%d of %d reply=%r"
                % ("passive" if passive else "active", len(got), SLOW_SIZE, reply))
            assert bytes(got) == served, "slow RETR: %d of %d bytes" % (len(got), SLOW_SIZE)
            assert reply.startswith("226"), reply
            ftp.quit()
    finally:
        server.close()


def case_reconnects(world):
    """50 connections opened and closed back to back on channel 1, then 20
    FTP sessions with no pause between them; every one succeeds."""
    body = pattern(3, 20_000)
    server = HttpServer(body)
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    small = pattern(4, 50_000)
    with open(os.path.join(files, "small.bin"), "wb") as f:
        f.write(small)
    ftp_server = FtpServer(files)
    try:
        world.up()
        ok = 0
        t0 = time.monotonic()
        for i in range(50):
            s = socket.create_connection(("127.0.0.1", 80))
            s.settimeout(30)
            s.sendall(b"GET /%d HTTP/1.0\r\n\r\n" % i)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
            s.close()
            if data.endswith(body) and data.startswith(b"HTTP/1.0 200"):
                ok += 1
            else:
                log("connection %d: %d bytes" % (i, len(data)))
        log("FIGURE back-to-back-http succeeded=%d of 50 seconds=%.1f" % (ok, time.monotonic() - t0))
        sessions = 0
        t0 = time.monotonic()
        for i in range(20):
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", 21, timeout=30)
                ftp.login("user", "secret")
                ftp.set_pasv(i % 2 == 0)
                buf = io.BytesIO()
                ftp.retrbinary("RETR small.bin", buf.write)
                ftp.quit()
                if buf.getvalue() == small:
                    sessions += 1
                else:
                    log("FTP session %d: %d bytes" % (i, len(buf.getvalue())))
            except (OSError, EOFError, ftplib.Error) as e:
                log("FTP session %d failed: %r" % (i, e))
        log("FIGURE back-to-back-ftp succeeded=%d of 20 seconds=%.1f" % (sessions, time.monotonic() - t0))
        assert ok == 50, "%d of 50 connections succeeded" % ok
        assert sessions == 20, "%d of 20 FTP sessions succeeded" % sessions
    finally:
        ftp_server.close()
        server.close()


# ------------------------------------------- connections waiting their turn

WAITING_COUNT = 20
WAITING_SIZE = 1 << 20          # bytes of each download
WAITING_GAP_LIMIT = 1.0         # seconds from one download's end to the next one's first byte


def case_waiting_connections(world):
    """20 curl downloads of 1 MiB started at once on channel 1, against
    Python's http.server: the channel carries one at a time, and every
    download waits its turn and arrives exact, none reset, with no idle gap
    of more than a second between one's last byte and the next one's first."""
    files = os.path.join(world.root, "www")
    os.makedirs(files)
    body = pattern(41, WAITING_SIZE)
    with open(os.path.join(files, "one.bin"), "wb") as f:
        f.write(body)
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind", "127.0.0.1",
                               "--directory", files], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        world.up()
        deadline = time.monotonic() + 20
        while ("0100007F:%04X" % HTTP_PORT) not in listening_sockets():
            assert time.monotonic() < deadline and server.poll() is None, "http.server does not listen"
            time.sleep(0.1)
        outs = [os.path.join(world.root, "got-%02d.bin" % n) for n in range(WAITING_COUNT)]
        t0 = time.monotonic()
        curls, starts = [], []
        for out in outs:
            starts.append(time.monotonic() - t0)
            curls.append(subprocess.Popen(["curl", "-sS", "--max-time", "600", "-o", out, "-w",
                                           "%{time_starttransfer} %{time_total}", "http://127.0.0.1:80/one.bin"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        spans, failures = [], []
        for n, (c, out) in enumerate(zip(curls, outs)):
            stdout, stderr = c.communicate(timeout=900)
            with open(out, "rb") as f:
                got = f.read()
            if c.returncode != 0 or got != body:
                failures.append("download %d: curl %d, %d bytes, %s" % (n, c.returncode, len(got),
                                                                        stderr.decode().strip()))
                continue
            first, total = (float(v) for v in stdout.split())
            spans.append((starts[n] + first, starts[n] + total))
        seconds = time.monotonic() - t0
        spans.sort()
        gaps = [later[0] - earlier[1] for earlier, later in zip(spans, spans[1:])]
        log("FIGURE waiting-connections downloads=%d size=%d seconds=%.1f largest-gap-s=%.2f lost=%d"
            % (WAITING_COUNT, WAITING_SIZE, seconds, max(gaps, default=0.0), len(failures)))
        log("gaps between downloads (s): %s" % " ".join("%.2f" % g for g in gaps))
        assert not failures, "\n".join(failures)
        assert max(gaps) <= WAITING_GAP_LIMIT, "idle gap of %.2f s between downloads" % max(gaps)
    finally:
        server.terminate()
        server.wait(10)


# The two ways a connection ends, both with last bytes in each direction.
# client-ends: the server sends its part at once, then reads the client's
# slowly; the client closes as soon as it has sent its part and read the
# server's. server-ends: the client sends its part and reads until the close;
# the server reads the client's part, sends its own and closes right away.
BACK_TO_BACK = [
    # (ending, bytes up, bytes down)
    ("client-ends", 600_000, 300_000),
    ("server-ends", 300_000, 600_000),
    ("client-ends", 1_000_000, 20_000),
    ("server-ends", 20_000, 1_000_000),
    ("client-ends", 400_000, 400_000),
    ("server-ends", 400_000, 400_000),
]


def case_back_to_back(world):
    """Channel 4 with capped TCP buffers: six connections started at once, so
    that each waits for the one before it; each carries bytes both ways and
    ends right after its last bytes, either at the client or at the server
    (read slowly). Every byte of every connection arrives, in each direction,
    and the next connection does not cut the end of the one before."""
    cap_tcp_buffers()
    ls = one_shot_server(BULK_PORT)
    ls.listen(len(BACK_TO_BACK))
    served = {}

    def serve_one(conn):
        head = conn.recv(1)
        n = head[0] if head else -1
        if not 0 <= n < len(BACK_TO_BACK):
            served[n] = "bad first byte %r" % head
            conn.close()
            return
        ending, up, down = BACK_TO_BACK[n]
        want_up = pattern(200 + n, up - 1)
        if ending == "client-ends":
            conn.sendall(pattern(300 + n, down))
            got, _, closed = slow_read(conn)
            served[n] = "ok" if got == want_up and closed else \
                "%s: %d of %d bytes up, closed=%s" % (ending, len(got), len(want_up), closed)
        else:
            got = bytearray()
            conn.settimeout(60)
            while len(got) < len(want_up):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            conn.sendall(pattern(300 + n, down))
            served[n] = "ok" if got == want_up else "%s: %d of %d bytes up" % (ending, len(got), len(want_up))
        conn.close()

    def serve():
        for _ in BACK_TO_BACK:
            conn, _ = ls.accept()
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    world.up()
    results = {}

    def client(n):
        ending, up, down = BACK_TO_BACK[n]
        s = socket.create_connection(("127.0.0.1", 9023), timeout=120)
        got = {}
        send_all_recv_all(s, bytes([n]) + pattern(200 + n, up - 1), down, got)
        if ending == "server-ends":
            rest = s.recv(1)   # the server's close comes right after its last bytes
            got["closed"] = rest == b""
        s.close()
        ok = got.get("hash") == hashlib.sha256(pattern(300 + n, down)).hexdigest() and got.get("closed", True)
        results[n] = "ok" if ok else "%s: %d of %d bytes down, closed=%s" % (ending, got.get("bytes", -1), down,
                                                                            got.get("closed"))

    t0 = time.monotonic()
    clients = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(len(BACK_TO_BACK))]
    for t in clients:
        t.start()
    for t in clients:
        t.join(600)
    deadline = time.monotonic() + 120
    while len(served) < len(BACK_TO_BACK) and time.monotonic() < deadline:
        time.sleep(0.2)
    ls.close()
    failures = ["connection %d down: %s" % (n, results.get(n, "no result")) for n in range(len(BACK_TO_BACK))
                if results.get(n) != "ok"]
    failures += ["connection %d up: %s" % (n, served.get(n, "not served")) for n in range(len(BACK_TO_BACK))
                 if served.get(n) != "ok"]
    log("FIGURE back-to-back-both-ways connections=%d seconds=%.1f failed=%d"
        % (len(BACK_TO_BACK), time.monotonic() - t0, len(failures)))
    assert not failures, "\n".join(failures)


CASES = {
    "http": case_http,
    "bulk": case_bulk,
    "ftp": case_ftp,
    "ftp_other_port": case_ftp_other_port,
    "ftp_extended": case_ftp_extended,
    "ftp_data_listeners": case_ftp_data_listeners,
    "forward_down": case_forward_down,
    "skypesim_killed": case_skypesim_killed,
    "commands_fail": case_commands_fail,
    "demo": case_demo,
    "slow_reader": case_slow_reader,
    "slow_ftp": case_slow_ftp,
    "reconnects": case_reconnects,
    "waiting_connections": case_waiting_connections,
    "back_to_back": case_back_to_back,
}


def in_own_namespace():
    if os.environ.get("ZORVANE_E2E_NETNS") == "1":
        return
    if os.geteuid() != 0:
        print("e2e: needs root (port 21, network namespace)", file=sys.stderr)
        sys.exit(1)
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        # No namespaces here: run on the machine's own loopback (the test
        # runner then runs the cases one at a time).
        print("e2e: no network namespace available; using the machine's loopback", flush=True)
        return
    env = dict(os.environ, ZORVANE_E2E_NETNS="1")
    cmd = ["unshare", "-n", "--", "sh", "-c",
           'ip link set lo up && ip addr add 127.0.0.2/8 dev lo 2>/dev/null; exec "$@"', "sh",
           sys.executable] + sys.argv
    os.execvpe("unshare", cmd, env)


def main(cases=None, configure=None):
    """Runs the case named on the command line. configure(parser), when
    given, adds options and returns what to do with the parsed arguments."""
    cases = CASES if cases is None else cases
    ap = argparse.ArgumentParser()
    ap.add_argument("--host")
    ap.add_argument("--sim")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("case", nargs="?")
    apply_options = configure(ap) if configure else None
    args = ap.parse_args()
    if args.list:
        print("\n".join(cases))
        return 0
    if args.case not in cases:
        ap.error("unknown case %r (one of %s)" % (args.case, ", ".join(cases)))
    in_own_namespace()
    if not args.host or not args.sim:
        ap.error("--host and --sim are required")
    if apply_options:
        apply_options(args)
    world = World(os.path.abspath(args.host), os.path.abspath(args.sim))
    failed = True
    try:
        cases[args.case](world)
        failed = False
    finally:
        world.close(failed)
    log("case %s passed" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
