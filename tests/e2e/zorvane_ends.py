#!/usr/bin/python3
"""Whole-system runs of how a connection ends, with clients and servers as
they ship: a pager that quits early behind curl, an upload ncat's forward
host rejects and closes on, an end that half-closes while it is behind in
reading, ftplib keeping its last data connection open into the next
transfer, PASV then QUIT, a client that half-closes before its first byte
and reads a banner, a reset of the next connection while the end of the one
before it still waits, a reset while the forward host pauses, a forward
host outside 127.0.0.1 that refuses, Chromium loading a page from nginx
with keep-alive on, and (by hand) psql with TLS to a PostgreSQL cluster.
The world (two skypesims, the program as client and as server application,
one network namespace per case) is the one of zorvane_e2e.py.

Measurements are printed as "FIGURE ..." lines.

usage: zorvane_ends.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_ends.py --list
"""
import ftplib
import os
import pwd
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
from zorvane_e2e import log, pattern, BULK_PORT, CLOSED_PORT, HTTP_PORT  # noqa: E402
from zorvane_flow import serve_each, close_listener, wait_listener  # noqa: E402

HTTP_LOCAL = 80                 # channel 1 at the client application
OUTSIDE_LOCAL = 5900            # channel 3 at the client application
BULK_LOCAL = 9023               # channel 4 at the client application
SOON = 10.0                     # seconds within which a freed channel serves its next connection


def http_server(world, files):
    """`python3 -m http.server` behind channel 1, serving `files` (name: bytes)."""
    www = os.path.join(world.root, "www")
    os.makedirs(www)
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    p = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(HTTP_PORT), "--bind", "127.0.0.1",
                          "--directory", www], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listener(HTTP_PORT, proc=p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def curl_get(url, out, max_time):
    """`curl -sS --max-time N -o out url`: (exit code, seconds, stderr)."""
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sS", "--max-time", str(max_time), "-o", out, url],
                       capture_output=True, text=True, timeout=max_time + 30)
    return r.returncode, time.monotonic() - t0, r.stderr.strip()


def same_file(path, data):
    try:
        with open(path, "rb") as f:
            return f.read() == data
    except OSError:
        return False


# ------------------------------------------------------ a pager that quits

PAGER_SIZE = 300_000
PAGER_ROUNDS = 3
PAGER_FETCHES = 2               # exact fetches after each pager


def case_pager_quits(world):
    """`curl -sS http://127.0.0.1/f300k | (sleep 5; head -c 100 >/dev/null)`
    through channel 1 (python3 -m http.server behind it): the pager quits
    early and curl ends with unread bytes. Then `curl --max-time 15` fetches
    the file exact, again and again."""
    body = pattern(201, PAGER_SIZE)
    web = http_server(world, {"f300k": body})
    out = os.path.join(world.root, "fetched")
    try:
        world.up()
        url = "http://127.0.0.1:%d/f300k" % HTTP_LOCAL
        for rnd in range(PAGER_ROUNDS):
            t0 = time.monotonic()
            r = subprocess.run(["bash", "-c", "curl -sS %s | (sleep 5; head -c 100 >/dev/null); "
                                "echo \"curl-exit=${PIPESTATUS[0]}\"" % url],
                               capture_output=True, text=True, timeout=120)
            log("FIGURE pager-quits round=%d pager-seconds=%.1f %s stderr=%r"
                % (rnd, time.monotonic() - t0, r.stdout.strip(), r.stderr.strip()))
            for n in range(PAGER_FETCHES):
                if os.path.exists(out):
                    os.unlink(out)
                code, seconds, err = curl_get(url, out, 15)
                exact = same_file(out, body)
                log("FIGURE pager-quits round=%d next-fetch=%d curl-exit=%d exact=%s seconds=%.1f"
                    % (rnd, n, code, exact, seconds))
                assert code == 0 and exact, \
                    ("after a pager that quit early (round %d), fetch %d: curl exit %d, exact=%s (%s): "
                     "channel 1 serves nothing" % (rnd, n, code, exact, err))
    finally:
        stop(web)


# --------------------------------------------------- an upload rejected early

REJECT_ROUNDS = 5


def ncat_run(script, timeout=60):
    t0 = time.monotonic()
    r = subprocess.run(["bash", "-c", script], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout, time.monotonic() - t0


def case_rejected_upload(world):
    """`ncat -l -k 127.0.0.1 PORT -c 'sleep 3; echo rejected'` behind channel
    4: `head -c 500000 /dev/zero | ncat 127.0.0.1 9023` prints "rejected"
    (the forward host answers and closes during the upload), then
    `echo hello | timeout 20 ncat 127.0.0.1 9023` ends as it does directly
    (ncat's forward host closes on the client's FIN, so it prints nothing);
    5 times."""
    server = subprocess.Popen(["ncat", "-l", "-k", "127.0.0.1", str(BULK_PORT), "-c", "sleep 3; echo rejected"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listener(BULK_PORT, proc=server)
        code, out, seconds = ncat_run("head -c 500000 /dev/zero | ncat 127.0.0.1 %d" % BULK_PORT)
        log("FIGURE rejected-upload direct ncat-exit=%d output=%r seconds=%.1f" % (code, out, seconds))
        assert out == b"rejected\n", "directly, without the tunnel: %r" % out
        next_code, next_out, _ = ncat_run("echo hello | timeout 20 ncat 127.0.0.1 %d" % BULK_PORT)
        log("FIGURE rejected-upload direct next ncat-exit=%d output=%r" % (next_code, next_out))
        world.up()
        for rnd in range(REJECT_ROUNDS):
            code, out, seconds = ncat_run("head -c 500000 /dev/zero | ncat 127.0.0.1 %d" % BULK_LOCAL)
            log("FIGURE rejected-upload round=%d upload ncat-exit=%d output=%r seconds=%.1f"
                % (rnd, code, out, seconds))
            assert out == b"rejected\n", "round %d: the rejected upload printed %r" % (rnd, out)
            code, out, seconds = ncat_run("echo hello | timeout 20 ncat 127.0.0.1 %d" % BULK_LOCAL)
            log("FIGURE rejected-upload round=%d next ncat-exit=%d output=%r seconds=%.1f"
                % (rnd, code, out, seconds))
            assert code != 124, "round %d: after a rejected upload the next connection got no answer in 20 s" % rnd
            assert (code, out) == (next_code, next_out), \
                "round %d: the next connection ended with %d, %r; directly %d, %r" % (rnd, code, out, next_code, next_out)
    finally:
        stop(server)


# -------------------------------------- an upload refused before its body is read

REFUSAL = b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large"
REFUSED_BODY = 5_000_000


def case_upload_refused_at_once(world):
    """curl uploads 5 MB through channel 4 to a server that answers "413"
    after the headers and closes with the body unread, so its system resets
    the connection right behind the answer: curl shows the 413, as it does
    directly; 5 times."""
    def serve(conn):
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        conn.sendall(REFUSAL)
        conn.close()

    body = os.path.join(world.root, "upload")
    with open(body, "wb") as f:
        f.write(pattern(31, REFUSED_BODY))

    def upload(port):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-T", body,
                            "http://127.0.0.1:%d/" % port], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout

    ls = e2e.one_shot_server(BULK_PORT)
    serve_each(ls, serve)
    try:
        # Directly, the reset can meet curl while it still sends and cost it
        # the answer (about 1 in 100 here): the reference takes three tries.
        for _ in range(3):
            code, status = upload(BULK_PORT)
            log("FIGURE upload-refused direct curl-exit=%d status=%s" % (code, status))
            if status == "413":
                break
        assert status == "413", "directly, without the tunnel: curl exit %d, status %s" % (code, status)
        world.up()
        for rnd in range(REJECT_ROUNDS):
            code, status = upload(BULK_LOCAL)
            log("FIGURE upload-refused round=%d curl-exit=%d status=%s" % (rnd, code, status))
            assert status == "413", "round %d: curl exit %d, status %s: the answer was lost" % (rnd, code, status)
    finally:
        close_listener(ls)


# ------------------------------------------ a half-close while behind in reading

HALF_BIG = 1_500_000            # what the end that is behind has to read
HALF_SMALL = 60_000             # what it sends before its FIN
HALF_BEHIND = 3.0               # seconds it reads nothing before its FIN
# The receive buffer of the end that is behind, one transfer each (None: the
# system's own, up to the namespace's 64 KB). Where the relay's last packet
# stops in a full buffer depends on it.
HALF_BUFFERS = [None, 8192, 16384, 20480, 24576, 28672, 32768, 39936]


def differing(got, want):
    """(bytes that differ, offset of the first) of two byte strings."""
    n = sum(1 for a, b in zip(got, want) if a != b) + abs(len(got) - len(want))
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return n, first


def read_all(sock, timeout=60):
    sock.settimeout(timeout)
    data = bytearray()
    end = "closed"
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            end = "reset"
            break
        except socket.timeout:
            end = "timeout"
            break
        if not chunk:
            break
        data += chunk
    return bytes(data), end


def send_in_thread(sock, data, then_shutdown, result):
    def run():
        try:
            sock.sendall(data)
            if then_shutdown:
                sock.shutdown(socket.SHUT_WR)
        except OSError as ex:
            result["send_error"] = str(ex)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def half_close_transfer(n, behind, rcvbuf):
    """One connection on channel 4. The end that is behind (the client
    program or the forward host; its receive buffer rcvbuf) sends HALF_SMALL
    bytes, reads nothing for a while (the other end sends HALF_BIG), sends
    its FIN, then reads all. The other end sends and reads at once, then
    ends its sending. Returns a figure and None or a failure."""
    big, small = pattern(400 + n, HALF_BIG), pattern(500 + n, HALF_SMALL)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf and behind == "server":
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)   # accepted sockets take it
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(4)
    served = {}
    done = threading.Event()

    def behind_end(sock, result):
        sock.sendall(small)
        time.sleep(HALF_BEHIND)
        sock.shutdown(socket.SHUT_WR)
        result["data"], result["end"] = read_all(sock)

    def prompt_end(sock, result):
        sender = send_in_thread(sock, big, True, result)
        result["data"], result["end"] = read_all(sock)
        sender.join(60)

    def serve(conn):
        try:
            (behind_end if behind == "server" else prompt_end)(conn, served)
        except OSError as ex:
            served["error"] = str(ex)
        conn.close()
        done.set()

    serve_each(ls, serve)
    client = {}
    c = socket.socket()
    if rcvbuf and behind == "client":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.settimeout(60)
    c.connect(("127.0.0.1", BULK_LOCAL))
    try:
        (behind_end if behind == "client" else prompt_end)(c, client)
    except OSError as ex:
        client["error"] = str(ex)
    c.close()
    done.wait(60)
    close_listener(ls)
    # What each end should have read: the one behind reads the big part.
    want_client = big if behind == "client" else small
    want_server = small if behind == "client" else big
    got_client, got_server = client.get("data", b""), served.get("data", b"")
    dc, fc = differing(got_client, want_client)
    ds, fs = differing(got_server, want_server)
    figure = ("client-read=%d of %d differing=%d first-at=%d end=%s server-read=%d of %d differing=%d "
              "first-at=%d end=%s" % (len(got_client), len(want_client), dc, fc, client.get("end"),
                                      len(got_server), len(want_server), ds, fs, served.get("end")))
    failures = []
    if got_client != want_client:
        failures.append("the client program read %d of %d bytes, %d of them differing (first at %d)"
                        % (len(got_client), len(want_client), dc, fc))
    if got_server != want_server:
        failures.append("the forward host read %d of %d bytes, %d of them differing (first at %d)"
                        % (len(got_server), len(want_server), ds, fs))
    for who, r in (("client program", client), ("forward host", served)):
        if "error" in r or "send_error" in r:
            failures.append("%s: %s" % (who, r.get("error") or r.get("send_error")))
    return figure, "; ".join(failures) or None


def half_close_case(behind):
    def case(world):
        e2e.cap_tcp_buffers()
        world.up()
        failures = []
        for n, rcvbuf in enumerate(HALF_BUFFERS):
            figure, failure = half_close_transfer(n, behind, rcvbuf)
            log("FIGURE half-close-behind-%s transfer=%d rcvbuf=%s %s" % (behind, n, rcvbuf or "system", figure))
            if failure:
                failures.append("transfer %d (receive buffer %s): %s" % (n, rcvbuf or "system's", failure))
        log("FIGURE half-close-behind-%s altered=%d of %d" % (behind, len(failures), len(HALF_BUFFERS)))
        assert not failures, "\n".join(failures)
    who = "client program" if behind == "client" else "forward host"
    case.__doc__ = ("Channel 4, 64 KB socket buffers: the %s sends %d bytes, reads nothing for %.0f s "
                    "while %d bytes come to it, sends its FIN, then reads all; the bytes arrive exact "
                    "at both ends, %d transfers with receive buffers of several sizes."
                    % (who, HALF_SMALL, HALF_BEHIND, HALF_BIG, len(HALF_BUFFERS)))
    return case


# ------------------------------------------- ftplib keeping its data connection

KEPT_FILES = 4
KEPT_SIZE = 400_000
KEPT_SESSIONS = 2               # later sessions on the channel


def ftp_session(passive, timeout=60):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", 21, timeout=timeout)
    ftp.login("user", "secret")
    ftp.set_pasv(passive)
    ftp.voidcmd("TYPE I")
    return ftp


def kept_transfers(ftp, served, mode):
    """RETR of each file, each data connection closed only once the next
    RETR's has started; then QUIT. Returns the failures (it stops at the
    first)."""
    kept = None
    try:
        for i, data in enumerate(served):
            t0 = time.monotonic()
            try:
                conn = ftp.transfercmd("RETR f%d.bin" % i)
            except (OSError, EOFError, ftplib.Error) as ex:
                log("FIGURE ftp-kept-data-%s transfer=%d failed=%r seconds=%.1f"
                    % (mode, i, ex, time.monotonic() - t0))
                return ["%s mode: RETR %d while the last data connection is still open: %r after %.1f s"
                        % (mode, i, ex, time.monotonic() - t0)]
            started = time.monotonic() - t0
            if kept is not None:
                kept.close()      # the last data connection, only now the next one has started
            kept = conn           # kept open into the next transfer
            got, end = read_all(conn)
            try:
                reply = ftp.voidresp()
            except (OSError, EOFError, ftplib.Error) as ex:
                reply = repr(ex)
            log("FIGURE ftp-kept-data-%s transfer=%d bytes=%d of %d exact=%s end=%s started-s=%.2f "
                "seconds=%.2f reply=%r" % (mode, i, len(got), len(data), got == data, end, started,
                                           time.monotonic() - t0, reply))
            if got != data or not reply.startswith("226"):
                return ["%s mode: RETR %d gave %d of %d bytes (exact=%s), reply %s"
                        % (mode, i, len(got), len(data), got == data, reply)]
        ftp.quit()
        return []
    finally:
        if kept is not None:
            kept.close()
        ftp.close()


def ftp_kept_case(passive):
    mode = "passive" if passive else "active"

    def case(world):
        files = os.path.join(world.root, "ftp-root")
        os.makedirs(files)
        served = [pattern(600 + i, KEPT_SIZE + i) for i in range(KEPT_FILES)]
        for i, data in enumerate(served):
            with open(os.path.join(files, "f%d.bin" % i), "wb") as f:
                f.write(data)
        server = e2e.FtpServer(files)
        try:
            world.up()
            ended = "TCP切断要求(d-link)"
            links = "TCP接続要求(d-link)" if passive else "d-port="
            before = {u: (world.hosts[u].count(ended), world.hosts[u].count(links)) for u in ("alice", "bob")}
            failures = kept_transfers(ftp_session(passive), served, mode)
            for s in range(KEPT_SESSIONS):
                t0 = time.monotonic()
                later = ftplib.FTP()
                try:
                    later.connect("127.0.0.1", 21, timeout=30)
                    later.login("user", "secret")
                    later.set_pasv(passive)
                    buf = bytearray()
                    later.retrbinary("RETR f0.bin", buf.extend)
                    later.quit()
                    result = "exact" if bytes(buf) == served[0] else "%d bytes" % len(buf)
                except (OSError, EOFError, ftplib.Error) as ex:
                    result = repr(ex)
                    later.close()
                log("FIGURE ftp-kept-data-%s later-session=%d result=%s seconds=%.1f"
                    % (mode, s, result, time.monotonic() - t0))
                if result != "exact":
                    failures.append("%s mode: a later FTP session on the channel: %s" % (mode, result))
            # One line per data link's end, on each side: as many as the
            # server application logged data links made.
            time.sleep(1)
            made = world.hosts["bob"].count(links) - before["bob"][1]
            lines = {u: world.hosts[u].count(ended) - before[u][0] for u in ("alice", "bob")}
            log("FIGURE ftp-kept-data-%s data-links=%d end-lines=%s" % (mode, made, lines))
            if lines != {"alice": made, "bob": made}:
                failures.append("%s mode: %d data links, %s lines %s" % (mode, made, ended, lines))
            assert not failures, "\n".join(failures)
        finally:
            server.close()
    case.__doc__ = ("ftplib against pyftpdlib in %s mode keeps each data connection open until the "
                    "next RETR has started (%d files): each file exact, then %d later sessions on the "
                    "channel work." % (mode, KEPT_FILES, KEPT_SESSIONS))
    return case


# ------------------------------------------------------- PASV, then QUIT

def listening_at(address_hex):
    return {a for a in e2e.listening_sockets() if a.startswith(address_hex + ":")}


def quit_ftplib(ftp):
    ftp.quit()


def quit_to_server_fin(ftp, client_fin):
    """QUIT and its 221, the client's FIN first where client_fin, then
    everything up to the server's FIN."""
    ftp.putcmd("QUIT")
    ftp.getresp()
    if client_fin:
        ftp.sock.shutdown(socket.SHUT_WR)
    ftp.sock.settimeout(20)
    while ftp.sock.recv(4096):
        pass


def quit_server_first(ftp):
    """QUIT, the 221, the server's FIN; a second later the client's close."""
    quit_to_server_fin(ftp, False)
    time.sleep(1)
    ftp.close()


def quit_client_first(ftp):
    """QUIT, the 221, the client's FIN; then the server's FIN, then the close."""
    quit_to_server_fin(ftp, True)
    ftp.close()


def quit_both_fins_kept(ftp):
    """QUIT, the 221, the client's FIN, the server's FIN; the client's
    socket itself stays open until the listener is looked at."""
    quit_to_server_fin(ftp, True)
    return ftp


def quit_server_fin_kept(ftp):
    """QUIT, the 221, the server's FIN; the client keeps its side open until
    the listener is looked at."""
    quit_to_server_fin(ftp, False)
    return ftp


def pasv_quit_ncat():
    """`printf 'USER..PASS..PASV..QUIT' | ncat 127.0.0.1 21`: ncat sends its
    FIN at the end of its input, before the replies come. Returns the port
    of the 227."""
    r = subprocess.run(["bash", "-c", "printf 'USER user\\r\\nPASS secret\\r\\nPASV\\r\\nQUIT\\r\\n' | "
                        "timeout 30 ncat 127.0.0.1 21"], capture_output=True, text=True, timeout=60)
    m = re.search(r"^227 .*", r.stdout, re.M)
    assert m, "ncat: no 227 in %r" % r.stdout
    return ftplib.parse227(m.group(0))[1]


PASV_GONE = 5.0                 # seconds within which an unused data listener ends
HALF_OPEN_IDLE = 5.0            # seconds after which an idle half-open connection frees its channel

# (how the control connection ends, the function, seconds within which the
# data listener must be gone)
PASV_QUITS = [
    ("ftplib-quit", quit_ftplib, PASV_GONE),
    ("server-fin-first", quit_server_first, PASV_GONE),
    ("client-fin-first", quit_client_first, PASV_GONE),
    ("ncat-fin-before-replies", None, PASV_GONE),
    ("both-fins-socket-kept", quit_both_fins_kept, PASV_GONE),
    # The client leaves its side open and idle: freed as a half-open connection.
    ("server-fin-client-side-kept", quit_server_fin_kept, HALF_OPEN_IDLE + PASV_GONE),
]


def case_pasv_quit(world):
    """PASV, then QUIT (pyftpdlib), the data port never used, the control
    connection ended in each of the ways clients and a server end it: every
    data listener the PASV made (at 127.0.0.1, at either application) is
    gone within a few seconds (where the client leaves its side open and
    idle after the server's close, once that half-open connection is freed)."""
    files = os.path.join(world.root, "ftp-root")
    os.makedirs(files)
    server = e2e.FtpServer(files)
    try:
        world.up()
        failures = []
        for name, end, limit in PASV_QUITS:
            before = listening_at("0100007F")
            if end is None:
                # The 227 names the listener; the session may have ended, and
                # the listener with it, before ncat returns.
                port = pasv_quit_ncat()
                made = {"0100007F:%04X" % port} & listening_at("0100007F")
            else:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", 21, timeout=30)
                ftp.login("user", "secret")
                host, port = ftplib.parse227(ftp.sendcmd("PASV"))
                made = listening_at("0100007F") - before
                kept = end(ftp)
            t0 = time.monotonic()
            gone = e2e.wait_until(lambda: not (listening_at("0100007F") & made), 45)
            seconds = time.monotonic() - t0
            left = listening_at("0100007F") & made
            if end is not None and kept is not None:
                kept.close()
            log("FIGURE pasv-quit %s data-port=%d listeners-made=%s gone=%s seconds=%.1f"
                % (name, port, sorted(made), gone, seconds))
            if not made and end is not None:
                failures.append("%s: the PASV made no listener at 127.0.0.1" % name)
            elif seconds > limit:
                failures.append("%s: the unused data listener(s) %s %s %.0f s after the end of the session "
                                "(at most %.0f)" % (name, sorted(made), "still listen" if left else "ended only",
                                                    seconds, limit))
        assert not failures, "\n".join(failures)
    finally:
        server.close()


# ---------------------------------------------------- a reset behind a pause

RESET_PAUSE = 60.0
RESET_UPLOAD = 4_000_000
RESET_AFTER = 3.0               # seconds of sending before the reset


def reset_connection(sock):
    """Closes with SO_LINGER 0: a reset."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def case_reset_behind_paused_reader(world):
    """Channel 4, 64 KB socket buffers: the forward host pauses 60 s before
    reading; the client sends a few MB, then resets its connection
    (SO_LINGER 0). The next connection on the channel is answered within a
    few seconds."""
    e2e.cap_tcp_buffers()
    ls = e2e.one_shot_server(BULK_PORT)

    def serve(conn):
        conn.settimeout(RESET_PAUSE + 60)
        head = conn.recv(1)
        if head == b"n":                      # the next connection: answered at once
            conn.sendall(b"served\n")
            conn.close()
            return
        time.sleep(RESET_PAUSE)
        read_all(conn, 30)                    # then reads what came
        conn.close()

    serve_each(ls, serve)
    world.up()
    c = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=120)
    # Sent from this thread without blocking, then reset: closed while
    # another thread blocks in send, the socket would reset only once that
    # send returns, that is once the forward host reads again.
    c.setblocking(False)
    data = memoryview(b"u" + pattern(700, RESET_UPLOAD - 1))
    end = time.monotonic() + RESET_AFTER
    while time.monotonic() < end and data:
        try:
            data = data[c.send(data[:65536]):]
        except BlockingIOError:
            time.sleep(0.05)
    reset_connection(c)
    t0 = time.monotonic()
    n = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=RESET_PAUSE + 30)
    n.sendall(b"n")
    answer, end = read_all(n, RESET_PAUSE + 30)
    seconds = time.monotonic() - t0
    n.close()
    log("FIGURE reset-behind-paused-reader next-answer=%r end=%s seconds-to-answer=%.1f"
        % (answer, end, seconds))
    close_listener(ls)
    assert answer == b"served\n", "the next connection after the reset: %r (%s)" % (answer, end)
    assert seconds <= SOON, ("the next connection after a reset was answered after %.1f s: the reset waited "
                             "behind the bytes queued for the paused reader" % seconds)


# ------------------------------------------ a refusing host outside 127.0.0.1

OUTSIDE_HOST = "127.0.0.2"
OUTSIDE_RUNS = 20


def case_refusing_outside_host(world):
    """Channel 3 forwards to 127.0.0.2, a port where nothing listens: 20
    connections one after another, each ended (closed or reset) by the
    client application within a few seconds, none left open."""
    world.server_ini["SERVER"]["FOWERDHOST4"] = OUTSIDE_HOST
    world.server_ini["SERVER"]["FOWERDPORT4"] = CLOSED_PORT
    world.write_ini("bob", world.server_ini)
    world.up()
    ends, open_left = [], []
    for run in range(OUTSIDE_RUNS):
        c = socket.create_connection(("127.0.0.1", OUTSIDE_LOCAL), timeout=30)
        t0 = time.monotonic()
        c.settimeout(SOON)
        try:
            data = c.recv(10)
            end = "closed" if data == b"" else "data %r" % data
        except ConnectionResetError:
            end = "reset"
        except socket.timeout:
            end = "open"
        seconds = time.monotonic() - t0
        c.close()
        ends.append(seconds)
        if end == "open":
            open_left.append(run)
        log("FIGURE refusing-outside-host run=%d end=%s seconds=%.2f" % (run, end, seconds))
        assert not end.startswith("data"), "run %d: the refused connection carried %s" % (run, end)
        time.sleep(0.2 * (run % 3))
    log("FIGURE refusing-outside-host runs=%d left-open=%d longest-s=%.2f"
        % (OUTSIDE_RUNS, len(open_left), max(ends)))
    assert not open_left, ("runs %s of %d: the client's connection was left open (more than %.0f s) though "
                           "the forward host refused" % (open_left, OUTSIDE_RUNS, SOON))


# ------------------------------------------------ Chromium, nginx, keep-alive

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
PAGE_RESOURCES = 30             # 10 images, 10 scripts, 10 style sheets
CHROMIUM_LIMIT = 90.0           # seconds the page may take through the tunnel

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
    log_format conn '$connection "$request" $status';
    access_log %(dir)s/access.log conn;
    client_body_temp_path %(dir)s/tmp;
    proxy_temp_path %(dir)s/tmp;
    fastcgi_temp_path %(dir)s/tmp;
    uwsgi_temp_path %(dir)s/tmp;
    scgi_temp_path %(dir)s/tmp;
    types { text/html html; image/png png; application/javascript js; text/css css; }
    default_type application/octet-stream;
    %(keepalive)s
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        location = /favicon.ico { return 204; access_log off; }
    }
}
"""


def png(width, height, rgb):
    """A plain PNG of one colour."""
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def page_files():
    """index.html and its 30 resources; each script and style sheet carries
    some weight so that a connection has more than one request to make."""
    files = {}
    head, body = [], []
    for i in range(10):
        files["img/i%02d.png" % i] = png(40 + i, 30, (20 * i, 100, 200 - 10 * i))
        body.append('<img id="i%02d" src="img/i%02d.png" onload="this.dataset.ok=this.naturalWidth">' % (i, i))
        filler = "/* %s */\n" % ("x" * 20_000)
        files["js/s%02d.js" % i] = (filler + "window.ran = (window.ran || 0) + 1;\n"
                                    "document.addEventListener('DOMContentLoaded', function () {\n"
                                    "  var p = document.createElement('p'); p.id = 'js%02d';\n"
                                    "  p.textContent = 'script %02d ran'; document.body.appendChild(p); });\n"
                                    % (i, i)).encode()
        head.append('<script src="js/s%02d.js"></script>' % i)
        files["css/c%02d.css" % i] = ("/* %s */\n#box%02d { width: %dpx; }\n" % ("y" * 20_000, i, 10 + i)).encode()
        head.append('<link rel="stylesheet" href="css/c%02d.css">' % i)
        body.append('<div id="box%02d"></div>' % i)
    summary = """<script>
window.addEventListener('load', function () {
  var imgs = 0, css = 0;
  for (var i = 0; i < 10; i++) {
    var n = (i < 10 ? '0' : '') + i;
    var img = document.getElementById('i' + n);
    if (img.complete && img.naturalWidth === 40 + i) imgs++;
    if (getComputedStyle(document.getElementById('box' + n)).width === (10 + i) + 'px') css++;
  }
  var s = document.createElement('p'); s.id = 'summary';
  s.textContent = 'loaded images=' + imgs + ' scripts=' + (window.ran || 0) + ' stylesheets=' + css;
  document.body.appendChild(s);
});
</script>"""
    files["index.html"] = ("<!DOCTYPE html>\n<html><head><title>thirty</title>\n%s\n</head><body>\n%s\n%s\n"
                           "</body></html>\n" % ("\n".join(head), "\n".join(body), summary)).encode()
    return files


LOADED = "loaded images=10 scripts=10 stylesheets=10"


class Nginx:
    """Debian's nginx as a process of the case: its own configuration,
    prefix and logs in a directory of the case."""

    def __init__(self, world, keepalive):
        self.dir = os.path.join(world.root, "nginx")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.dir, "tmp"))
        for name, data in page_files().items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # nginx's worker runs as www-data when started as root (the
        # desktops keep their own modes).
        os.chmod(world.root, 0o711)
        for d, _, _ in os.walk(self.dir):
            os.chmod(d, 0o755)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": self.dir, "root": self.root, "port": HTTP_PORT,
                                  "keepalive": "keepalive_timeout %s;" % keepalive if keepalive else ""})
        self.p = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_listener(HTTP_PORT, proc=self.p)

    def log_size(self):
        try:
            return os.path.getsize(os.path.join(self.dir, "access.log"))
        except OSError:
            return 0

    def served_since(self, offset):
        """(connection, path, status) of each request served since offset in
        the access log."""
        with open(os.path.join(self.dir, "access.log"), "rb") as f:
            f.seek(offset)
            text = f.read().decode("utf-8", "replace")
        return re.findall(r'^(\d+) "GET (\S+) HTTP/[\d.]+" (\d+)', text, re.M)

    def close(self):
        stop(self.p)


def chromium_load(world, url, limit, label):
    """`chromium --headless ... --dump-dom URL` with a new empty profile:
    (DOM or None, seconds, exit code)."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=world.root)
    env = dict(os.environ, HOME=profile)
    t0 = time.monotonic()
    p = subprocess.Popen(["chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "--dump-dom", url],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=limit)
        dom = out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        out, err = p.communicate()
        dom = None
    seconds = time.monotonic() - t0
    if dom is None or p.returncode != 0:
        tail = err.decode("utf-8", "replace").strip().splitlines()[-5:]
        log("chromium %s: exit %s, stderr: %s" % (label, p.returncode, " | ".join(tail)))
    return dom, seconds, p.returncode


def chromium_case(keepalive, limit, kill_after):
    name = "nginx-keepalive-%s" % (keepalive or "default")

    def case(world):
        nginx = Nginx(world, keepalive)
        try:
            mark = nginx.log_size()
            direct, direct_s, _ = chromium_load(world, "http://127.0.0.1:%d/index.html" % HTTP_PORT, 120, "direct")
            direct_served = nginx.served_since(mark)
            log("FIGURE chromium %s direct seconds=%.1f requests=%d connections=%d"
                % (name, direct_s, len(direct_served), len({c for c, _, _ in direct_served})))
            assert direct is not None and LOADED in direct, "directly, without the tunnel: %s" % (
                "no DOM" if direct is None else re.findall(r'id="summary">[^<]*', direct))
            world.up()
            mark = nginx.log_size()
            dom, seconds, code = chromium_load(world, "http://127.0.0.1:%d/index.html" % HTTP_LOCAL, kill_after,
                                               "tunnel")
            served = nginx.served_since(mark)
            ok = sorted(p for _, p, s in served if s == "200")
            log("FIGURE chromium %s tunnel seconds=%.1f%s requests-served=%d of %d connections=%d same-dom=%s"
                % (name, seconds, " (killed)" if dom is None else "", len(ok), len(direct_served),
                   len({c for c, _, _ in served}), dom == direct))
            assert dom is not None, ("through the tunnel the page did not finish loading in %.0f s (%d of %d "
                                     "requests served)" % (kill_after, len(ok), len(direct_served)))
            assert LOADED in dom, "through the tunnel: %s" % re.findall(r'id="summary">[^<]*', dom)
            assert dom == direct, "the DOM through the tunnel differs from the direct one"
            assert ok == sorted(p for _, p, _ in direct_served), "served through the tunnel: %s" % ok
            if limit is not None:
                assert seconds <= limit, "the page took %.1f s through the tunnel (at most %.0f)" % (seconds, limit)
        finally:
            nginx.close()
    case.__doc__ = ("Headless Chromium loads a page of %d resources from nginx (%s) through channel 1: "
                    "complete and the same DOM as directly%s." % (
                        PAGE_RESOURCES, "keepalive_timeout %s" % keepalive if keepalive else "default keep-alive",
                        ", in at most %.0f s" % limit if limit else ""))
    return case


# ------------------------------------------------------ psql with TLS (by hand)

PSQL_RUNS = 60
PSQL_LIMIT = 20                 # seconds one psql may take


class Postgres:
    """Debian's PostgreSQL as a cluster of the case: initdb in a directory of
    the case, ssl=on with a self-signed certificate, listening on 127.0.0.1
    behind channel 4, run as the postgres user."""

    def __init__(self, world):
        pg = pwd.getpwnam("postgres")
        bindir = sorted(d for d in os.listdir("/usr/lib/postgresql"))[-1]
        self.bin = os.path.join("/usr/lib/postgresql", bindir, "bin")
        self.dir = os.path.join(world.root, "pg")
        os.makedirs(self.dir)
        os.chmod(world.root, 0o711)
        data = os.path.join(self.dir, "data")
        os.chown(self.dir, pg.pw_uid, pg.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
        subprocess.run(as_pg + [os.path.join(self.bin, "initdb"), "-D", data, "-U", "postgres", "--auth=trust"],
                       check=True, capture_output=True)
        subprocess.run(as_pg + ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(data, "server.key"),
                                "-out", os.path.join(data, "server.crt")], check=True, capture_output=True)
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\nhostssl all all 127.0.0.1/32 trust\n")
        self.p = subprocess.Popen(as_pg + [os.path.join(self.bin, "postgres"), "-D", data,
                                           "-c", "listen_addresses=127.0.0.1", "-c", "port=%d" % BULK_PORT,
                                           "-c", "unix_socket_directories=" + self.dir, "-c", "ssl=on"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listener(BULK_PORT, proc=self.p, timeout=60)

    def close(self):
        stop(self.p)


def psql(port):
    t0 = time.monotonic()
    try:
        r = subprocess.run(["psql", "host=127.0.0.1 port=%d sslmode=require user=postgres dbname=postgres" % port,
                            "-Atc", "select ssl from pg_stat_ssl where pid = pg_backend_pid()"],
                           capture_output=True, text=True, timeout=PSQL_LIMIT)
        result = "ok" if r.returncode == 0 and r.stdout.strip() == "t" else "exit %d: %s%s" % (
            r.returncode, r.stdout.strip(), r.stderr.strip())
    except subprocess.TimeoutExpired:
        result = "no answer in %d s" % PSQL_LIMIT
    return result, time.monotonic() - t0


def case_psql_ssl(world):
    """psql with sslmode=require through channel 4 to a PostgreSQL cluster
    with ssl=on, 60 connections one after another: each answers over TLS."""
    server = Postgres(world)
    try:
        result, seconds = psql(BULK_PORT)
        log("FIGURE psql-ssl direct result=%s seconds=%.2f" % (result, seconds))
        assert result == "ok", "directly, without the tunnel: %s" % result
        world.up()
        failures, times = [], []
        for n in range(PSQL_RUNS):
            result, seconds = psql(BULK_LOCAL)
            times.append(seconds)
            if result != "ok":
                failures.append("connection %d: %s" % (n, result))
                log("FIGURE psql-ssl connection=%d result=%s seconds=%.1f" % (n, result, seconds))
            if len(failures) >= 3:
                break
        log("FIGURE psql-ssl connections=%d ok=%d longest-s=%.2f total-s=%.1f"
            % (len(times), len(times) - len(failures), max(times), sum(times)))
        assert not failures, "\n".join(failures)
    finally:
        server.close()


# ------------------------------------- a half-close before the first byte

BANNER = b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"
BANNER_ROUNDS = 5


def banner_server(ls):
    """A service that speaks first (an SSH, SMTP or FTP banner): the banner,
    then it reads what the client says until its FIN, and closes."""
    def handle(conn):
        try:
            conn.sendall(BANNER)
            conn.settimeout(30)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()
    serve_each(ls, handle)


def half_closed_read(port):
    """A plain client that half-closes before its first byte, as
    `nc -N host port </dev/null` does, and reads the answer to its end."""
    c = socket.create_connection(("127.0.0.1", port), timeout=20)
    c.shutdown(socket.SHUT_WR)
    data = b""
    try:
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as ex:
        data += b" <%s>" % str(ex).encode()
    c.close()
    return data


def case_banner_after_half_close(world):
    """Behind channel 4 a service that speaks first; clients that half-close
    before their first byte (`ncat 127.0.0.1 9023 </dev/null`, and a plain
    socket that shuts its sending side at once) read the banner, as they do
    directly; 5 rounds of each."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(16)
    banner_server(ls)
    clients = (
        ("ncat", lambda port: ncat_run("timeout 20 ncat 127.0.0.1 %d </dev/null" % port)[1]),
        ("socket", half_closed_read),
    )
    try:
        for name, run in clients:
            got = run(BULK_PORT)
            log("FIGURE banner-after-half-close direct client=%s read=%r" % (name, got))
            assert got == BANNER, "directly, %s read %r" % (name, got)
        world.up()
        failures = []
        for rnd in range(BANNER_ROUNDS):
            for name, run in clients:
                got = run(BULK_LOCAL)
                log("FIGURE banner-after-half-close round=%d client=%s read=%r" % (rnd, name, got))
                if got != BANNER:
                    failures.append("round %d, %s: %r" % (rnd, name, got))
        assert not failures, "the banner did not come back: %s" % "; ".join(failures)
    finally:
        close_listener(ls)


# --------------------------- a reset behind the end of the connection before it

EARLIER_UPLOAD = 700_000


def case_reset_behind_earlier_end(world):
    """Channel 4. Connection A uploads 700,000 bytes and half-closes, while
    its forward host has half-closed at once and reads slowly behind a small
    receive buffer, so A's last bytes and its end still wait in the client
    application when A is over there. The next client B is taken then and
    resets before its first byte. The forward host still gets all of A and
    its end, and the next client C is served."""
    got = {}
    lock = threading.Lock()

    def handle(conn):
        conn.shutdown(socket.SHUT_WR)
        data = b""
        conn.settimeout(60)
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
                if len(data) < EARLIER_UPLOAD:
                    time.sleep(0.005)
            end = "eof"
        except OSError as ex:
            end = "error %s" % ex
        conn.close()
        with lock:
            got[data[:8]] = (len(data), data == upload if data[:8] == upload[:8] else None, end)

    upload = b"conn-A.." + pattern(41, EARLIER_UPLOAD - 8)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("127.0.0.1", BULK_PORT))
    ls.listen(16)
    serve_each(ls, handle)
    try:
        world.up()
        alice = world.hosts["alice"]
        accepted = "OK:port:%d" % BULK_LOCAL
        mark = len(alice.lines)
        a = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=60)
        a.sendall(upload)
        a.shutdown(socket.SHUT_WR)
        a_end = a.recv(1)           # the forward host's half-close
        # B waits in the accept queue until A is over at the client
        # application; once it is announced, it resets.
        b = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=60)
        first = alice.wait_line(lambda line: accepted in line, 20, start=mark)
        alice.wait_line(lambda line: accepted in line, 60, start=first + 1)
        b.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        b.close()
        t_reset = time.monotonic()
        deadline = t_reset + 60
        while time.monotonic() < deadline:
            with lock:
                if b"conn-A.." in got:
                    break
            time.sleep(0.1)
        a.close()
        with lock:
            a_got = got.get(b"conn-A..")
        log("FIGURE reset-behind-earlier-end forward-host-read=%s a-read=%r seconds=%.1f"
            % (a_got, a_end, time.monotonic() - t_reset))
        assert a_got is not None, "the forward host never got A's end (60 s)"
        assert a_got == (EARLIER_UPLOAD, True, "eof"), "the forward host got %s of A" % (a_got,)
        c = socket.create_connection(("127.0.0.1", BULK_LOCAL), timeout=20)
        c.sendall(b"conn-C..")
        c.shutdown(socket.SHUT_WR)
        c_end = c.recv(1)
        c.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with lock:
                if b"conn-C.." in got:
                    break
            time.sleep(0.1)
        with lock:
            c_got = got.get(b"conn-C..")
        log("FIGURE reset-behind-earlier-end next=%s" % (c_got,))
        assert c_end == b"" and c_got is not None and c_got[0] == 8, "the next client was not served: %s" % (c_got,)
    finally:
        close_listener(ls)


CASES = {
    "pager_quits": case_pager_quits,
    "rejected_upload": case_rejected_upload,
    "upload_refused_at_once": case_upload_refused_at_once,
    "half_close_behind_client": half_close_case("client"),
    "half_close_behind_server": half_close_case("server"),
    "ftp_kept_data_passive": ftp_kept_case(True),
    "ftp_kept_data_active": ftp_kept_case(False),
    "pasv_quit": case_pasv_quit,
    "banner_after_half_close": case_banner_after_half_close,
    "reset_behind_earlier_end": case_reset_behind_earlier_end,
    "reset_behind_paused_reader": case_reset_behind_paused_reader,
    "refusing_outside_host": case_refusing_outside_host,
    "chromium_keepalive": chromium_case("5s", CHROMIUM_LIMIT, 150),
    # nginx's default keep-alive (75 s): each waiting connection may wait it
    # out; a figure, by hand.
    "chromium_keepalive_default": chromium_case(None, None, 900),
    # By hand: a PostgreSQL cluster of its own.
    "psql_ssl": case_psql_ssl,
}


if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
