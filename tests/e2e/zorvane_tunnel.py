#!/usr/bin/python3
"""Whole-system runs of what happens to relayed connections when the tunnel
itself fails: the messenger link cut, the contact gone offline, a command the
messenger does not take (skypesim's fault commands), a forward host that
refuses after the early CONNECT_OK, a client that resets after both ends sent
their FIN, a reset behind data that waits for the messenger, and FTP through
a program killed mid-transfer. A connection cut half-way must end with an
error at both programs (ncat exits non-zero, a recv gets ECONNRESET), never
with a clean end; the channels serve again once the link is back. The world
is the one of zorvane_e2e.py.

Measurements are printed as "FIGURE ..." lines.

usage: zorvane_tunnel.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_tunnel.py --list
"""
import ftplib
import io
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
from zorvane_e2e import log, link_status, pattern, BULK_PORT, CLOSED_PORT, HTTP_PORT  # noqa: E402
from zorvane_flow import close_listener, read_to_end, serve_and_finish, serve_each, sha  # noqa: E402

BULK_LOCAL = 9023               # channel 4 at the client application
HTTP_LOCAL = 80                 # channel 1 at the client application
REFUSED_LOCAL = 5900            # channel 3 at the client application
REFUSING_HOST = "127.0.0.2"     # nothing listens at CLOSED_PORT there
BIG = 30_000_000                # the transfer a fault cuts
CUT_AT = 1_000_000              # bytes arrived when the fault comes
PROBE_SIZE = 200_000            # a probe connection's download
SEQ_ERROR = "SEQ NO Error"
ENDED_WITHIN = 20.0             # seconds for both ncats to end once the fault came


def ncat_transfers(world, size):
    """Two transfers of `size` bytes at once, ncat at both ends of each: a
    download through channel 4 and an upload through channel 1. Only the
    reader of each reads: a program that sends while it reads may take the
    reset's error on its send and then read a plain end. Returns the
    (name, reader, output path) of both; the senders are kept in world.root."""
    transfers = []
    for name, local, forward, download in (("download", BULK_LOCAL, BULK_PORT, True),
                                           ("upload", HTTP_LOCAL, HTTP_PORT, False)):
        src = os.path.join(world.root, name + ".in")
        out = os.path.join(world.root, name + ".out")
        with open(src, "wb") as f:
            f.write(pattern(71 if download else 72, size))
        listen = ["ncat", "-l", "127.0.0.1", str(forward)]
        connect = ["ncat", "127.0.0.1", str(local)]
        # Standard input stays open where it carries nothing: no half-close.
        reader_argv, sender_argv = (connect, listen) if download else (listen, connect)
        if download:
            sender = subprocess.Popen(sender_argv, stdin=open(src, "rb"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wait_listener(forward)
            reader = subprocess.Popen(reader_argv, stdin=subprocess.PIPE, stdout=open(out, "wb"),
                                      stderr=subprocess.PIPE)
        else:
            reader = subprocess.Popen(reader_argv, stdin=subprocess.PIPE, stdout=open(out, "wb"),
                                      stderr=subprocess.PIPE)
            wait_listener(forward)
            sender = subprocess.Popen(sender_argv, stdin=open(src, "rb"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        world.senders = getattr(world, "senders", []) + [sender]
        transfers.append((name, reader, out))
    return transfers


def wait_listener(port, timeout=20):
    deadline = time.monotonic() + timeout
    while ("0100007F:%04X" % port) not in e2e.listening_sockets():
        assert time.monotonic() < deadline, "nothing listens at %d" % port
        time.sleep(0.05)


def wait_size(path, at_least, proc, timeout=120):
    deadline = time.monotonic() + timeout
    while os.path.getsize(path) < at_least:
        assert proc.poll() is None, "the reader ended after %d bytes" % os.path.getsize(path)
        assert time.monotonic() < deadline, "only %d bytes in %.0f s" % (os.path.getsize(path), timeout)
        time.sleep(0.05)


def ended(proc, timeout):
    """Exit code and the first line it printed, or None when still running."""
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None, "still running"
    err = proc.stderr.read().decode("utf-8", "replace").strip().splitlines()
    return code, err[0] if err else ""


def start_probe_server():
    """A forward host for channel 4 that serves PROBE_SIZE bytes to each
    connection and ends."""
    body = pattern(72, PROBE_SIZE)
    ls = e2e.one_shot_server(BULK_PORT)
    serve_each(ls, lambda conn: serve_and_finish(conn, body, timeout=30))
    return ls, sha(body)


def serves_within(digest, limit, since):
    """Seconds from `since` until a connection through channel 4 gets every
    byte and the clean end; None when none does before since + limit."""
    while time.monotonic() < since + limit:
        try:
            s = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=2)
        except OSError:
            time.sleep(0.2)
            continue
        s.settimeout(4)
        got_digest, got, end = read_to_end(s)
        s.close()
        if got == PROBE_SIZE and got_digest == digest and end == "closed":
            return time.monotonic() - since
        time.sleep(0.2)
    return None


def sequence_errors(world):
    return {u: world.hosts[u].count(SEQ_ERROR) for u in ("alice", "bob")}


def control(world, user, command):
    reply = world.sims[user][1].request(command)
    assert reply == "OK", "%s: %s" % (command, reply)


# ----------------------------------------------------- faults during a transfer

# (case, fault at alice's skypesim, command that gives the link back,
# seconds from the fault or the give-back until channel 4 serves again).
# "kill USER" kills that user's application (SIGKILL: the system closes its
# sockets) and "start USER" starts it again.
TRANSFER_FAULTS = [
    ("cut_transfer", "cut bob", "restore bob", 30.0),
    ("offline_transfer", "offline", "online", 30.0),
    ("fail_transfer", "fail 1", None, 15.0),
    ("peer_killed_transfer", "kill bob", "start bob", 30.0),
    ("client_killed_transfer", "kill alice", "start alice", 30.0),
]


def apply_fault(world, command):
    verb, _, user = command.partition(" ")
    if verb == "kill":
        world.hosts[user].stop(signal.SIGKILL)
    elif verb == "start":
        world.start_host(user)
    else:
        control(world, "alice", command)


def transfer_fault_case(name, fault, back, serve_limit):
    def case(world):
        world.up()
        transfers = ncat_transfers(world, BIG)
        for _, reader, out in transfers:
            wait_size(out, CUT_AT, reader)
        mark = len(world.hosts["alice"].lines)
        apply_fault(world, fault)
        t_fault = time.monotonic()
        if fault.startswith("fail"):
            world.hosts["alice"].wait_line(link_status(0), 30, start=mark)
        ends = []
        for what, reader, out in transfers:
            code, err = ended(reader, ENDED_WITHIN)
            got = os.path.getsize(out)
            ends.append((what, code, got))
            log("FIGURE %s %s read=%d of %d reader-exit=%s (%s) seconds=%.1f"
                % (name.replace("_", "-"), what, got, BIG, code, err, time.monotonic() - t_fault))
        for p in world.senders:
            if p.poll() is None:
                p.kill()
            p.wait()
        for what, code, got in ends:
            assert got < BIG, "the whole %s arrived: the fault came too late" % what
            assert code not in (None, 0), "the %s's reader saw a clean end after %d of %d bytes" % (what, got, BIG)
        ls, digest = start_probe_server()
        since = t_fault
        if back is not None:
            apply_fault(world, back)
            since = time.monotonic()
        seconds = serves_within(digest, serve_limit, since)
        errors = sequence_errors(world)
        log("FIGURE %s serves-again-s=%s sequence-errors=%s"
            % (name.replace("_", "-"), "%.1f" % seconds if seconds is not None else "never", errors))
        close_listener(ls)
        assert seconds is not None, "channel 4 did not serve within %.0f s" % serve_limit
        assert not any(errors.values()), "sequence errors: %s" % errors
        world.wait_streams(5, timeout=30)
    case.__doc__ = ("A download through channel 4 and an upload through channel 1 of %d bytes each, "
                    "ncat at both ends; once %d bytes arrived at each reader: `%s`. Both readers (the "
                    "client's ncat and the forward host's, also where the program beside it was killed) exit "
                    "non-zero, never after a clean end; channel 4 serves again within %.0f s."
                    % (BIG, CUT_AT, fault, serve_limit))
    return case


# ------------------------------------------- FTP through a killed program

FTP_BIG = 30_000_000            # the file an FTP transfer moves
FTP_CUT_AT = 3_000_000          # bytes arrived when the program is killed
TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


class UploadWatch:
    """pyftpdlib behind the FTP channel with a handler of its own that notes
    how each data connection ended at TCP, and the upload callbacks.
    pyftpdlib takes a reset of an upload's data connection for its end, as
    it takes a FIN (completed=1 wherever its control connection still takes
    the 226), so the TCP end is what tells them apart."""

    def __init__(self, root):
        from pyftpdlib.handlers import DTPHandler
        self.root = root
        self.callbacks = []
        self.data_ends = []
        watch = self

        class Dtp(DTPHandler):
            def handle_close(self):
                # CLOSE once a reset came, CLOSE_WAIT after a FIN.
                state = self.socket.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                watch.data_ends.append({TCP_CLOSE: "reset", TCP_CLOSE_WAIT: "closed"}.get(state, state))
                super().handle_close()

        self.server = e2e.FtpServer(
            root, dtp_handler=Dtp,
            on_file_received=lambda h, f: self.callbacks.append(("completed", os.path.getsize(f))),
            on_incomplete_file_received=lambda h, f: self.callbacks.append(("incomplete", os.path.getsize(f))))

    def stored(self, name):
        try:
            return os.path.getsize(os.path.join(self.root, name))
        except OSError:
            return 0

    def close(self):
        self.server.close()


def ftp_session(passive):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", 21, timeout=60)
    ftp.login("user", "secret")
    ftp.set_pasv(passive)
    ftp.voidcmd("TYPE I")
    return ftp


def in_background(call):
    """Runs call() in a thread; the result holds its exception and when it ended."""
    result = {}

    def run():
        try:
            call()
        except Exception as ex:
            result["error"] = ex
        result["at"] = time.monotonic()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def killed_stor(world, watch, passive, name):
    """A STOR through the FTP channel; the server application is killed
    once FTP_CUT_AT bytes are stored. Returns the failures."""
    ftp = ftp_session(passive)
    stor, result = in_background(lambda: ftp.storbinary("STOR up.bin", io.BytesIO(pattern(120, FTP_BIG))))
    deadline = time.monotonic() + 120
    while watch.stored("up.bin") < FTP_CUT_AT:
        assert "at" not in result, "the STOR ended after %d bytes: %r" % (watch.stored("up.bin"), result.get("error"))
        assert time.monotonic() < deadline, "only %d bytes stored in 120 s" % watch.stored("up.bin")
        time.sleep(0.05)
    world.hosts["bob"].stop(signal.SIGKILL)
    t_kill = time.monotonic()
    stor.join(ENDED_WITHIN)
    e2e.wait_until(lambda: watch.data_ends, ENDED_WITHIN)
    ftp.close()
    seconds = "%.1f" % (result["at"] - t_kill) if "at" in result else "never"
    log("FIGURE %s stored=%d of %d pyftpdlib=%s data-end=%s client=%r seconds=%s"
        % (name, watch.stored("up.bin"), FTP_BIG, watch.callbacks, watch.data_ends, result.get("error"), seconds))
    failures = []
    if watch.data_ends[:1] != ["reset"]:
        failures.append("pyftpdlib's data connection of the STOR ended so: %s" % watch.data_ends)
    if "at" not in result:
        failures.append("the client's STOR did not end within %.0f s" % ENDED_WITHIN)
    elif not isinstance(result.get("error"), (OSError, EOFError, ftplib.Error)) \
            or isinstance(result.get("error"), socket.timeout):
        failures.append("the client's STOR ended with %r" % result.get("error"))
    return failures


def killed_retr(world, _watch, passive, name):
    """A RETR through the FTP channel, its data connection read by ftplib's
    client; the client application is killed once FTP_CUT_AT bytes have
    arrived. Returns the failures."""
    ftp = ftp_session(passive)
    conn = ftp.transfercmd("RETR served.bin")
    conn.settimeout(ENDED_WITHIN)
    got, end, t_kill = 0, None, None
    while end is None:
        if t_kill is None and got >= FTP_CUT_AT:
            world.hosts["alice"].stop(signal.SIGKILL)
            t_kill = time.monotonic()
        try:
            chunk = conn.recv(1 << 16)
            if not chunk:
                end = "closed"
            got += len(chunk)
        except ConnectionResetError:
            end = "reset"
        except socket.timeout:
            end = "open"
    seconds = time.monotonic() - t_kill if t_kill is not None else None
    conn.close()
    ftp.close()
    log("FIGURE %s read=%d of %d end=%s seconds=%s"
        % (name, got, FTP_BIG, end, "%.1f" % seconds if seconds is not None else "-"))
    assert t_kill is not None, "the RETR ended after %d bytes, before the kill (%s)" % (got, end)
    if got < FTP_BIG and end == "reset":
        return []
    return ["ftplib's data connection of the RETR read %d of %d bytes, then %s" % (got, FTP_BIG, end)]


# (case, transfer, passive): the server application killed during a STOR,
# the client application during a RETR.
FTP_KILLS = [
    ("ftp_server_killed_stor_passive", killed_stor, True),
    ("ftp_server_killed_stor_active", killed_stor, False),
    ("ftp_client_killed_retr_passive", killed_retr, True),
    ("ftp_client_killed_retr_active", killed_retr, False),
]


def ftp_kill_case(name, transfer, passive):
    def case(world):
        files = os.path.join(world.root, "ftp-root")
        os.makedirs(files)
        with open(os.path.join(files, "served.bin"), "wb") as f:
            f.write(pattern(121, FTP_BIG))
        watch = UploadWatch(files)
        try:
            world.up()
            failures = transfer(world, watch, passive, name.replace("_", "-"))
        finally:
            watch.close()
        assert not failures, "\n".join(failures)
    what = ("the server application killed (SIGKILL) during a STOR once %d bytes were stored: pyftpdlib's data "
            "connection ends with a reset (pyftpdlib itself takes that for the end of the upload), ftplib's "
            "STOR ends with an error" if transfer is killed_stor else
            "the client application killed (SIGKILL) during a RETR once %d bytes arrived: ftplib's data "
            "connection ends with a reset, not a clean end with a short file")
    case.__doc__ = ("FTP in %s mode through the tunnel, pyftpdlib and ftplib, a file of %d bytes; "
                    % ("passive" if passive else "active", FTP_BIG)) + what % FTP_CUT_AT + "."
    return case


# ------------------------------------------------------- one failed command

def fail_idle_case(user, before=None):
    """`before`: the fault that comes first, (name, begin, end) skypesim
    commands at `user`; the failed command then comes once the streams of the
    early try that follows it have lasted five seconds and a half, within ten
    of that try."""
    def case(world):
        world.up()
        ls, digest = start_probe_server()
        assert serves_within(digest, 10, time.monotonic()) is not None, "channel 4 does not serve at the start"
        host = world.hosts[user]
        figures = []
        if before is not None:
            control(world, user, before[1])
            time.sleep(2)
            control(world, user, before[2])
            seconds = serves_within(digest, 15.0, time.monotonic())
            figures.append("%.1f" % seconds if seconds is not None else "never")
            world.wait_streams(5, timeout=15)
            time.sleep(5.5)
        mark = len(host.lines)
        control(world, user, "fail 1")
        if before is not None:
            # A connection makes the program send its next command now.
            try:
                socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=2).close()
            except OSError:
                pass
        # Idle, the next command is a poll or a keep-alive.
        host.wait_line(link_status(0), 30, start=mark)
        t_fail = time.monotonic()
        seconds = serves_within(digest, 15.0, t_fail)
        figures.append("%.1f" % seconds if seconds is not None else "never")
        time.sleep(2)   # what the peer says of the streams afterwards
        errors = sequence_errors(world)
        log("FIGURE fail-idle-%s%s serves-again-s=%s sequence-errors=%s"
            % (user, "-after-" + before[0] if before else "", ",".join(figures), errors))
        close_listener(ls)
        assert not any(errors.values()), "sequence errors: %s" % errors
        assert "never" not in figures, "channel 4 did not serve within 15 s of a fault: %s" % figures
        world.wait_streams(5, timeout=30)
    case.__doc__ = ("%s's skypesim does not take one command while the tunnel is idle%s: channel 4 serves "
                    "again within 15 s, and neither program's trace shows a sequence error."
                    % (user, ", five seconds and a half after the tunnel is back from a %s" % before[0]
                       if before else ""))
    return case


# ------------------------------------------------ a refusing forward host

REFUSED_RUNS = 10
# (bytes the client sends, whether it then half-closes), by run
REFUSED_SENDS = [(0, False), (100_000, False), (30_000, True)]


def case_refused_after_early_ok(world):
    """Channel 3 forwards to 127.0.0.2 where nothing listens (the server
    application answers CONNECT_OK at once and connects after): 10 clients,
    some sending an upload, some a half-close too; each sees a reset."""
    world.server_ini["SERVER"]["FOWERDHOST4"] = REFUSING_HOST
    world.server_ini["SERVER"]["FOWERDPORT4"] = CLOSED_PORT
    world.write_ini("bob", world.server_ini)
    world.up()
    ends = []
    for run in range(REFUSED_RUNS):
        size, fin = REFUSED_SENDS[run % len(REFUSED_SENDS)]
        c = socket.create_connection(("127.0.0.1", REFUSED_LOCAL), timeout=30)
        c.settimeout(15)
        end = "?"
        try:
            if size:
                c.sendall(pattern(80 + run, size))
            if fin:
                c.shutdown(socket.SHUT_WR)
            data = c.recv(10)
            end = "closed" if data == b"" else "data"
        except (ConnectionResetError, BrokenPipeError):
            end = "reset"
        except socket.timeout:
            end = "open"
        c.close()
        ends.append(end)
        log("FIGURE refused-after-early-ok run=%d sent=%d fin=%s end=%s" % (run, size, fin, end))
    resets = ends.count("reset")
    log("FIGURE refused-after-early-ok resets=%d of %d ends=%s" % (resets, REFUSED_RUNS, ends))
    assert resets == REFUSED_RUNS, "%d of %d refused connections were reset: %s" % (resets, REFUSED_RUNS, ends)


# ------------------------------------------------ a reset after both FINs

FINS_UP = 400_000               # the client's upload, queued towards a paused forward host
FINS_DOWN = 30_000              # the forward host's answer, more than the client's window
FORWARD_PAUSE = 10.0            # seconds the forward host reads nothing after the reset


def case_reset_after_both_fins(world):
    """Channel 4 with capped buffers: the client uploads 400 KB and sends its
    FIN; the forward host answers 30 KB and its FIN, then reads nothing; the
    client reads nothing (a 4 KB window) and resets once the client
    application has both FINs. The reset reaches the forward host within a
    second, and the next client is served at once."""
    e2e.cap_tcp_buffers()
    first = {}

    def serve(conn):
        if "conn" in first:
            serve_and_finish(conn, pattern(92, PROBE_SIZE), timeout=30)
            return
        first["conn"] = conn
        conn.sendall(pattern(91, FINS_DOWN))
        conn.shutdown(socket.SHUT_WR)
        first["ready"].set()

    first["ready"] = threading.Event()
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(4)
    serve_each(ls, serve)
    world.up()
    host = world.hosts["alice"]
    mark = len(host.lines)
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.settimeout(30)
    c.connect(("127.0.0.1", BULK_LOCAL))
    c.sendall(pattern(90, FINS_UP))
    c.shutdown(socket.SHUT_WR)
    assert first["ready"].wait(30), "the forward host was not reached"
    host.wait_line(lambda line: "-> draining" in line and "PORT%d" % BULK_LOCAL in line, 30, start=mark)
    time.sleep(0.5)
    conn = first["conn"]
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    t_reset = time.monotonic()
    # The reset shows at the paused forward host as its socket's error.
    seen = None
    while time.monotonic() < t_reset + FORWARD_PAUSE:
        if conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            seen = time.monotonic() - t_reset
            break
        time.sleep(0.02)
    # The next client, while the forward host still pauses.
    probe = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=30)
    t_next = time.monotonic()
    probe.settimeout(40)
    digest, got, end = read_to_end(probe)
    next_seconds = time.monotonic() - t_next
    probe.close()
    time.sleep(max(0.0, t_reset + FORWARD_PAUSE - time.monotonic()))
    conn.settimeout(30)
    _, up_got, up_end = read_to_end(conn)
    if seen is not None:
        up_end = "reset"   # reading the socket's error took it
    conn.close()
    close_listener(ls)
    log("FIGURE reset-after-both-fins reset-seen-s=%s forward-host-bytes=%d of %d end=%s next-client-s=%.1f"
        % ("%.2f" % seen if seen is not None else "never", up_got, FINS_UP, up_end, next_seconds))
    assert seen is not None and seen <= 1.0, "the reset did not reach the forward host within 1 s (%s end)" % up_end
    assert got == PROBE_SIZE and end == "closed", "the next client got %d bytes, %s" % (got, end)
    assert next_seconds <= 3.0, "the next client waited %.1f s" % next_seconds


# ------------------------------------- a reset behind data waiting to be sent

CREDIT_UP = 3_000_000
SENDING_DELAY_MS = 500


def case_reset_behind_queued_data(world):
    """Alice's skypesim delays each SENDING by 500 ms, so the client
    application's queue towards the peer fills while the peer has room; the
    client then resets: the reset reaches the forward host at once, not
    after the queued packets."""
    result = {}

    def serve(conn):
        conn.settimeout(60)
        _, got, end = read_to_end(conn)
        result.update(got=got, end=end, at=time.monotonic())
        conn.close()

    ls = e2e.one_shot_server(BULK_PORT)
    serve_each(ls, serve)
    world.up()
    control(world, "alice", "delay-sending %d" % SENDING_DELAY_MS)
    host = world.hosts["alice"]
    mark = len(host.lines)
    c = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=30)
    sender = threading.Thread(target=lambda: _send_quietly(c, pattern(93, CREDIT_UP)), daemon=True)
    sender.start()
    host.wait_line(lambda line: "PORT%d A2ASEND QUE FULL" % BULK_LOCAL in line, 60, start=mark)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    t_reset = time.monotonic()
    deadline = t_reset + 60
    while "at" not in result and time.monotonic() < deadline:
        time.sleep(0.02)
    close_listener(ls)
    seconds = result["at"] - t_reset if "at" in result else None
    log("FIGURE reset-behind-queued-data forward-host-end=%s bytes=%s seconds=%s"
        % (result.get("end"), result.get("got"), "%.2f" % seconds if seconds is not None else "never"))
    assert result.get("end") == "reset", "the forward host saw %s" % result.get("end")
    assert seconds is not None and seconds <= 2.0, "the reset reached the forward host %.1f s after the client's" % seconds


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


CASES = {name: transfer_fault_case(name, fault, back, limit) for name, fault, back, limit in TRANSFER_FAULTS}
CASES.update({name: ftp_kill_case(name, transfer, passive) for name, transfer, passive in FTP_KILLS})
CASES.update({
    "fail_idle_client": fail_idle_case("alice"),
    "fail_idle_server": fail_idle_case("bob"),
    "fail_after_link_back": fail_idle_case("alice", ("link-cut", "cut bob", "restore bob")),
    "refused_after_early_ok": case_refused_after_early_ok,
    "reset_after_both_fins": case_reset_after_both_fins,
    "reset_behind_queued_data": case_reset_behind_queued_data,
})


if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
