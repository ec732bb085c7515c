#!/usr/bin/python3
"""Whole-system runs of the forward connect and the clients around it: a
forward host that never answers the SYN (a listener whose accept queue is
full) on a general channel, as `localhost`, behind the FTP channel's control
connection and behind an active-mode data connection; a forward host whose
name lookup takes 10 s (a name server in the case's namespace that never
answers), alone and under clients that connect, send a byte and reset, 8 a
second (the server application's threads counted); 1,000 clients that connect and close before one real request;
requests sent and closed at once among clients that come and go.

While a connect or a lookup waits, a download runs on channel 4 and every
pause in its bytes is measured: both programs carry every stream on their
window's thread, so bytes that keep coming show that thread keeps running.

The world (two skypesims, the program as client and as server application,
one network namespace per case) is the one of zorvane_e2e.py. Measurements
are printed as "FIGURE ..." lines.

usage: zorvane_forward.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_forward.py --list
"""
import ftplib
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
from zorvane_e2e import log, pattern, BULK_PORT, HTTP_PORT  # noqa: E402
from zorvane_flow import serve_each, close_listener  # noqa: E402

HTTP_LOCAL = 80                 # channel 1 at the client application
OUTSIDE_LOCAL = 5900            # channel 3 at the client application
BULK_LOCAL = 9023               # channel 4 at the client application
SYN_RETRIES = 3                 # in the case's namespace: an unanswered connect ends after about 15 s
MOST_PAUSE = 1.0                # seconds without a byte on the busy channel
LOOKUP_SECONDS = 10             # the name server's silence
SERVED_WITHIN = 10.0            # seconds for the real request after the gone clients


def in_namespace():
    return os.environ.get("ZORVANE_E2E_NETNS") == "1"


def short_syn_retries():
    """An unanswered connect ends sooner than the system's two minutes (the
    setting is the namespace's own)."""
    if in_namespace():
        with open("/proc/sys/net/ipv4/tcp_syn_retries", "w") as f:
            f.write(str(SYN_RETRIES))
    with open("/proc/sys/net/ipv4/tcp_syn_retries") as f:
        retries = int(f.read())
    return 2 ** (retries + 1) - 1    # seconds until the system gives up


class Unanswering:
    """A listener whose accept queue is full: the system drops every further
    SYN, as a firewall that drops SYNs or a host that is down does."""

    def __init__(self):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(0)
        self.port = self.ls.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))
        probe = socket.socket()
        probe.setblocking(False)
        assert probe.connect_ex(("127.0.0.1", self.port)) != 0
        time.sleep(0.3)
        assert probe.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 and not connected(probe), \
            "the listener at %d still answers" % self.port
        probe.close()

    def close(self):
        self.filler.close()
        self.ls.close()


def connected(s):
    try:
        s.getpeername()
        return True
    except OSError:
        return False


class Mover:
    """A download on channel 4, paced at 100 KB/s by its forward host; the
    reader notes when each chunk came."""

    def __init__(self):
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", BULK_PORT))
        self.ls.listen(4)
        self.stopped = threading.Event()
        self.times = []
        self.lock = threading.Lock()
        serve_each(self.ls, self._serve)

    def _serve(self, conn):
        chunk = pattern(3, 10_000)
        try:
            while not self.stopped.is_set():
                conn.sendall(chunk)
                time.sleep(0.1)
        except OSError:
            pass
        conn.close()

    def start(self):
        self.client = socket.create_connection(("127.0.0.1", BULK_LOCAL))
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        while not self.times:
            assert time.monotonic() < deadline, "channel 4 carries nothing"
            time.sleep(0.05)

    def _read(self):
        while True:
            try:
                data = self.client.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.times.append(time.monotonic())

    def longest_pause(self, start, end):
        """The longest time without a byte between start and end."""
        with self.lock:
            marks = [start] + [t for t in self.times if start < t < end] + [end]
        return max(b - a for a, b in zip(marks, marks[1:]))

    def stop(self):
        self.stopped.set()
        close_listener(self.ls)
        self.client.close()


def wait_end(sock, limit):
    """Reads until the connection ends: ("closed" | "reset" | "timeout", seconds)."""
    t0 = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
        end = "closed"
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "timeout"
    return end, time.monotonic() - t0


def wait_trace(proc, text, timeout):
    """Waits until a trace line of proc holds text."""
    proc.wait_line(lambda line: text in line, timeout)


def point_channel(world, index, host, port):
    world.server_ini["SERVER"]["FOWERDHOST%d" % (index + 1)] = host
    world.server_ini["SERVER"]["FOWERDPORT%d" % (index + 1)] = port
    world.write_ini("bob", world.server_ini)


def check_busy_channel(mover, start, end, what):
    pause = mover.longest_pause(start, end)
    log("FIGURE %s channel-4-longest-pause-s=%.2f over %.1f s" % (what, pause, end - start))
    assert pause <= MOST_PAUSE, \
        "%s: channel 4 carried no byte for %.1f s (the window's thread was held)" % (what, pause)


# ------------------------------------------- a forward host that never answers

def unanswered_case(host):
    def case(world):
        """Channel 3 forwards to a host that never answers the SYN; a client
        connects there while channel 4 downloads. Channel 4 never pauses
        over a second; the connect ends after the system's SYN retries as a
        CONNECT_NG with 10060 (timed out), and the client's connection ends."""
        give_up = short_syn_retries()
        blocked = Unanswering()
        mover = None
        try:
            point_channel(world, 3, host, blocked.port)
            world.up()
            mover = Mover()
            mover.start()
            t0 = time.monotonic()
            c = socket.create_connection(("127.0.0.1", OUTSIDE_LOCAL))
            c.sendall(b"hello\n")
            end, seconds = wait_end(c, give_up + 30)
            t1 = time.monotonic()
            log("FIGURE unanswered-%s client-end=%s seconds=%.1f" % (host, end, seconds))
            check_busy_channel(mover, t0, t1, "unanswered-" + host)
            assert end != "timeout", "the client's connection did not end"
            wait_trace(world.hosts["bob"], "connect Error : 10060", 10)
            wait_trace(world.hosts["alice"], "repCode:2", 10)
            assert seconds >= give_up - 2, "the connect ended after %.1f s" % seconds
            c.close()
        finally:
            if mover:
                mover.stop()
            blocked.close()
    return case


def case_unanswered_ftp_control(world):
    """The FTP channel's forward host never answers the SYN: an FTP client
    waits for its greeting while channel 4 downloads. Channel 4 never pauses
    over a second; the control connection ends after the SYN retries, the
    peer told CONNECT_NG 10060."""
    give_up = short_syn_retries()
    blocked = Unanswering()
    mover = None
    try:
        point_channel(world, 0, "127.0.0.1", blocked.port)
        world.up()
        mover = Mover()
        mover.start()
        t0 = time.monotonic()
        c = socket.create_connection(("127.0.0.1", 21))
        end, seconds = wait_end(c, give_up + 30)
        t1 = time.monotonic()
        log("FIGURE unanswered-ftp-control client-end=%s seconds=%.1f" % (end, seconds))
        check_busy_channel(mover, t0, t1, "unanswered-ftp-control")
        assert end != "timeout", "the FTP client's connection did not end"
        wait_trace(world.hosts["bob"], "connect Error : 10060", 10)
        c.close()
    finally:
        if mover:
            mover.stop()
        blocked.close()


def case_unanswered_ftp_active_data(world):
    """An FTP client in active mode names a data port that never answers the
    SYN (`PORT` then `LIST`, pyftpdlib behind the FTP channel): the client
    application connects that data link while channel 4 downloads. Channel 4
    never pauses over a second; the data connect ends as CONNECT_NG 10060 and
    the control connection still answers."""
    give_up = short_syn_retries()
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    with open(os.path.join(files, "a.txt"), "w") as f:
        f.write("a\n")
    server = e2e.FtpServer(files)
    blocked = Unanswering()
    mover = None
    try:
        world.up()
        mover = Mover()
        mover.start()
        ftp = e2e.ftp_login()
        t0 = time.monotonic()
        ftp.sendport("127.0.0.1", blocked.port)
        ftp.putcmd("LIST")
        wait_trace(world.hosts["alice"], "connect Error : 10060", give_up + 30)
        t1 = time.monotonic()
        log("FIGURE unanswered-ftp-data connect-ng-after-s=%.1f" % (t1 - t0))
        check_busy_channel(mover, t0, t1, "unanswered-ftp-data")
        assert t1 - t0 >= give_up - 2, "the data connect ended after %.1f s" % (t1 - t0)
        # The session goes on: whatever the transfer's answer, the next command is answered.
        ftp.sock.settimeout(30)
        replies = []
        while True:
            line = ftp.getline()
            replies.append(line)
            if line[:3].isdigit() and line[3:4] == " " and not line.startswith("1"):
                break   # the transfer's last answer, after its preliminary one
        log("FIGURE unanswered-ftp-data replies=%r" % replies)
        assert ftp.voidcmd("NOOP").startswith("200")
        ftp.close()
    finally:
        if mover:
            mover.stop()
        blocked.close()
        server.close()


# ------------------------------------------------------- a slow name server

class SilentNameServer:
    """A name server at 127.0.0.1:53 of the case's namespace that takes every
    question and answers none; /etc/resolv.conf, for this case's mount
    namespace only, names it and waits LOOKUP_SECONDS for it."""

    def __init__(self, world):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 53))
        self.conf = os.path.join(world.root, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % LOOKUP_SECONDS)
        subprocess.run(["mount", "--bind", self.conf, "/etc/resolv.conf"], check=True)

    def close(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        self.udp.close()


def case_slow_lookup(world):
    """Channel 3 forwards to a host name whose lookup takes 10 s (the name
    server never answers); two clients connect there one after the other
    while channel 4 downloads. Channel 4 never pauses over a second; each
    connection ends once the lookup has failed (CONNECT_NG 11002)."""
    names = SilentNameServer(world)
    mover = None
    try:
        point_channel(world, 3, "forward.example", 8080)
        world.up()
        mover = Mover()
        mover.start()
        t0 = time.monotonic()
        for n in range(2):
            c = socket.create_connection(("127.0.0.1", OUTSIDE_LOCAL))
            c.sendall(b"hello\n")
            end, seconds = wait_end(c, LOOKUP_SECONDS + 30)
            log("FIGURE slow-lookup connection=%d client-end=%s seconds=%.1f" % (n, end, seconds))
            assert end != "timeout", "the client's connection did not end"
            c.close()
        t1 = time.monotonic()
        check_busy_channel(mover, t0, t1, "slow-lookup")
        wait_trace(world.hosts["bob"], "connect Error : 11002", 10)
        assert t1 - t0 >= 2 * LOOKUP_SECONDS - 2, "the lookups ended after %.1f s" % (t1 - t0)
    finally:
        if mover:
            mover.stop()
        names.close()


RESETS_PER_SECOND = 8           # clients that connect, send a byte and reset
RESETS_SECONDS = 10
MOST_EXTRA_THREADS = 10         # the server application's threads beyond its idle count


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def byte_then_reset(port):
    """A client that connects, sends a byte and resets (linger 0)."""
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"x")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def case_slow_lookup_resets(world):
    """Channel 3 forwards to a host name whose name server never answers;
    8 clients a second for 10 s connect there, send a byte and reset, each
    giving its connect up while the name is still looked up. The server
    application's threads stay within 10 of its idle count (one lookup of
    the name is under way at a time, shared by every connect that waits for
    it) and are back to the idle count once the resolver has given up;
    channel 4 never pauses over a second."""
    names = SilentNameServer(world)
    mover = None
    try:
        point_channel(world, 3, "forward.example", 8080)
        world.up()
        pid = world.hosts["bob"].p.pid
        mover = Mover()
        mover.start()
        time.sleep(1)
        idle = thread_count(pid)
        most = idle
        clients = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < RESETS_SECONDS:
            due = t0 + clients / RESETS_PER_SECOND
            while time.monotonic() < due:
                most = max(most, thread_count(pid))
                time.sleep(0.01)
            byte_then_reset(OUTSIDE_LOCAL)
            clients += 1
            most = max(most, thread_count(pid))
        t1 = time.monotonic()
        # The last lookups go on until the resolver gives up.
        deadline = t1 + LOOKUP_SECONDS + 10
        after = thread_count(pid)
        while time.monotonic() < deadline:
            most = max(most, thread_count(pid))
            after = thread_count(pid)
            if after <= idle:
                break
            time.sleep(0.1)
        log("FIGURE slow-lookup-resets clients=%d over=%.1f s idle-threads=%d most-threads=%d "
            "threads-after=%d" % (clients, t1 - t0, idle, most, after))
        check_busy_channel(mover, t0, t1, "slow-lookup-resets")
        assert most - idle <= MOST_EXTRA_THREADS, \
            "%d threads beyond the idle %d while %d connects gave up their lookups" % (most - idle, idle, clients)
        assert after <= idle, "%d threads left after the lookups ended (idle %d)" % (after, idle)
        # The channel still serves: a client's connection ends once the
        # (new) lookup has failed.
        c = socket.create_connection(("127.0.0.1", OUTSIDE_LOCAL))
        c.sendall(b"hello\n")
        end, seconds = wait_end(c, LOOKUP_SECONDS + 30)
        log("FIGURE slow-lookup-resets last-client-end=%s seconds=%.1f" % (end, seconds))
        assert end != "timeout", "the last client's connection did not end"
        c.close()
    finally:
        if mover:
            mover.stop()
        names.close()


# ------------------------------------------------ clients already gone

GONE_CLIENTS = 1000
# A client's FIN before its first byte may be a half-close, so each such
# client is carried: a round trip through the tunnel each.
CLOSED_WITHIN = 400.0


def gone_clients(port, count, reset=True):
    """`count` clients connect, then all end before sending a byte: with a
    reset (a port scan's), or with a plain close (a FIN)."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    for s in socks:
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def gone_clients_case(reset, within):
    def case(world):
        body = pattern(7, 100_000)
        server = e2e.HttpServer(body)
        out = os.path.join(world.root, "fetched")
        how = "reset" if reset else "closed"
        try:
            world.up()
            t_flood = time.monotonic()
            gone_clients(HTTP_LOCAL, GONE_CLIENTS, reset)
            for n in range(3):
                t0 = time.monotonic()
                r = subprocess.run(["curl", "-sS", "--max-time", "%d" % (within + 30), "-o", out,
                                    "http://127.0.0.1:%d/file" % HTTP_LOCAL], capture_output=True, text=True,
                                   timeout=within + 60)
                seconds = time.monotonic() - t0
                with open(out, "rb") as f:
                    exact = f.read() == body
                log("FIGURE gone-clients %s request=%d after=%d curl-exit=%d exact=%s seconds=%.2f since-flood=%.2f"
                    % (how, n, GONE_CLIENTS, r.returncode, exact, seconds, time.monotonic() - t_flood))
                assert r.returncode == 0 and exact, "curl exit %d: %s" % (r.returncode, r.stderr.strip())
                limit = within if n == 0 else SERVED_WITHIN
                assert seconds <= limit, \
                    "request %d after %d %s clients was served after %.1f s" % (n, GONE_CLIENTS, how, seconds)
        finally:
            server.close()
    case.__doc__ = ("1,000 clients connect to channel 1 and %s before a byte (%s); then one real request "
                    "(curl) is served within %.0f s, and the next ones within %.0f s."
                    % ("reset" if reset else "close", "a port scan" if reset else "each may be a half-close, "
                       "carried through the tunnel", within, SERVED_WITHIN))
    return case


SENT_ROUNDS = 30
GONE_PER_ROUND = 20
REQUEST_SIZE = 3000
SENT_WITHIN = 20.0


def case_request_then_close(world):
    """Requests that are sent and closed at once (`echo ... | nc -N`, here a
    socket that sends 3,000 bytes and closes), each behind 20 clients that
    connect and reset before a byte, 30 rounds on channel 4: every request
    reaches the forward host whole, all within 20 s."""
    got = {}
    lock = threading.Lock()

    def receive(conn):
        data = b""
        conn.settimeout(60)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        conn.close()
        with lock:
            got[data[:8]] = data

    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(64)
    serve_each(ls, receive)
    try:
        world.up()
        sent = {}
        t0 = time.monotonic()
        for n in range(SENT_ROUNDS):
            gone_clients(BULK_LOCAL, GONE_PER_ROUND)
            request = b"%08d" % n + pattern(100 + n, REQUEST_SIZE - 8)
            sent[request[:8]] = request
            c = socket.create_connection(("127.0.0.1", BULK_LOCAL))
            c.sendall(request)
            c.close()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with lock:
                if all(k in got for k in sent):
                    break
            time.sleep(0.1)
        seconds = time.monotonic() - t0
        with lock:
            whole = sum(1 for k, v in sent.items() if got.get(k) == v)
            # A client whose close came after it was announced reaches the
            # forward host as an empty connection.
            empty = sum(1 for k in got if not k)
        log("FIGURE request-then-close requests=%d whole=%d empty-connections=%d seconds=%.1f"
            % (SENT_ROUNDS, whole, empty, seconds))
        assert whole == SENT_ROUNDS, "%d of %d requests reached the forward host whole" % (whole, SENT_ROUNDS)
        assert seconds <= SENT_WITHIN, "the requests took %.1f s" % seconds
    finally:
        close_listener(ls)


CASES = {
    "unanswered_127": unanswered_case("127.0.0.1"),
    "unanswered_localhost": unanswered_case("localhost"),
    "unanswered_ftp_control": case_unanswered_ftp_control,
    "unanswered_ftp_active_data": case_unanswered_ftp_active_data,
    "slow_lookup": case_slow_lookup,
    "slow_lookup_resets": case_slow_lookup_resets,
    "gone_clients": gone_clients_case(True, SERVED_WITHIN),
    "closed_clients": gone_clients_case(False, CLOSED_WITHIN),
    "request_then_close": case_request_then_close,
}


def own_mount_namespace():
    """The slow name server's resolv.conf is bound over /etc/resolv.conf in
    a mount namespace of this run alone."""
    if os.environ.get("ZORVANE_FORWARD_MNT") == "1" or os.geteuid() != 0:
        return
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return
    env = dict(os.environ, ZORVANE_FORWARD_MNT="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", "--", sys.executable] + sys.argv, env)


if __name__ == "__main__":
    if "slow_lookup" in sys.argv[1:] or "slow_lookup_resets" in sys.argv[1:]:
        own_mount_namespace()
    sys.exit(e2e.main(CASES))
