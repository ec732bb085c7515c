#!/usr/bin/python3
"""Randomized whole-system soak: for a while, connections on the four
general channels and FTP sessions on the FTP channel, one connection at a
time per channel (the next one already waits in the listener's queue), each
end drawing what real programs do: fast, slow or paused readers; an early
half-close; a FIN after sending; a reset with bytes unread; an upload that
the forward host answers and rejects early; a client that keeps its side of
a finished connection open and idle; FTP clients that keep their last data
connection open until the next transfer has started, and PASV then QUIT.
Socket buffers are 64 KB (--buffers), so queues fill.

Beside the ends, the messenger and the forward hosts fail now and then
(--no-faults turns this off), one fault at a time, each kind once per round
in an order drawn from the seed: the Skype link cut and given back, the
contact offline and online, a command the messenger does not take, its
SENDING notices delayed, the server application or the client application
killed (SIGKILL) and started again; and behind one channel a forward host
that refuses, one whose SYNs go unanswered, or a name lookup that is slow
or never answered (each forward host is a name that the soak's own name
server answers). A connection is touched by a fault when its life (from
the client's first connect to both ends closed) overlaps the fault, from
its start until its effect is over (the tunnel up again, or the forward
host's connect or lookup given up; a forward host's fault does not touch a
connection served before it began); a touched connection may end with a
reset at either end, also where the fault killed the program it was
connected to, but never with altered bytes or a clean end with bytes
missing, and the channel owes its next connection within the fault's bound
after the fault ends.

The forward host behind each general channel learns a connection's plan
from the id the client sends first and echoes the id back before anything
else, so both ends of every connection follow the same plan.

Checked on every connection, at the client and at the forward host:
  bytes          what arrives is exact and in order, or that end sees a reset
                 (never altered bytes, never a clean end with bytes missing
                 or extra, never a reset when neither end reset);
  reset          a reset at one end ends the other end within RESET_LIMIT;
  next           once both ends are gone, the channel's next connection
                 reaches the forward host within NEXT_LIMIT;
  idle           a client that keeps its side open and idle after the
                 forward host's end frees the channel within IDLE_LIMIT;
  other-link     the FTP control connection answers NOOP while data waits;
  listener       an unused FTP data listener ends with its session;
  deadline       nothing hangs: every end, transfer and reply has a deadline;
  back           after a fault of the messenger the tunnel is up again
                 (its streams and the client's listeners) within the bound.
Every failure is printed with the seed and the connection's plan; the run
ends with a summary and exits non-zero on any failure.

usage: zorvane_soak.py --host PATH-OF-zorvanefortcp --sim PATH [--seed N]
                       [--duration SECONDS] [--channels 0,1,2,3,4]
                       [--buffers BYTES] [--no-faults] [soak]
       zorvane_soak.py --list
"""
import ctypes
import ftplib
import os
import random
import socket
import struct
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
import zorvane_faults as faults  # noqa: E402
from zorvane_e2e import log  # noqa: E402

DEFAULT_SEED = 24
DEFAULT_DURATION = 120.0

# Channel n (1..4): local port at the client application, forward port
# behind the server application (settings key suffix n + 1).
GENERAL = {1: (80, 18080), 2: (2401, 12401), 3: (5900, 15900), 4: (9023, 19023)}
FTP_CHANNEL = 0

RESET_LIMIT = 3.0       # a reset at one end reaches the other end
NEXT_LIMIT = 2.0        # both ends gone -> the next connection reaches the forward host
IDLE_LIMIT = 10.0       # forward host's end reached an idle client -> channel free
NOOP_LIMIT = 3.0        # FTP NOOP answered while a data connection waits
LISTENER_LIMIT = 10.0   # unused FTP data listener gone after the session's end
NEXT_WAIT_MAX = 40.0    # past this the channel is taken as locked
IDLE_HOLD = 25.0        # longest an idle client keeps its side open
REPLY_LIMIT = 20.0      # any FTP reply

INVARIANTS = ("bytes", "reset", "next", "idle", "other-link", "listener", "deadline", "back")

ID_LEN = 12
TICK = 0.2              # socket timeout: every loop checks its deadline this often

TCP_CLOSE = 7
# TCP states in which the peer has ended (its FIN or its reset has come).
PEER_ENDED = {6, 7, 8, 9, 11}   # TIME_WAIT, CLOSE, CLOSE_WAIT, LAST_ACK, CLOSING


class Soak:
    """Seed, limits, the faults drawn and the failures of one run."""

    def __init__(self, seed, duration, channels):
        self.seed = seed
        self.duration = duration
        self.channels = channels
        self.buffers = 65536
        self.faults_on = True
        self.trace_dir = None
        self.slack = 0.0         # added to every deadline while faults are drawn
        self.scale = 1.0
        self.lock = threading.Lock()
        self.failures = []
        self.behaviours = Counter()
        self.connections = 0
        self.bytes = 0
        self.ends = set()
        self.faults = []         # every fault drawn so far, in order
        self.stop_at = None

    def limit(self, seconds):
        return seconds * self.scale

    def fail(self, invariant, label, plan, detail, faults=()):
        assert invariant in INVARIANTS, invariant
        with self.lock:
            self.failures.append((invariant, label, plan, detail, tuple(faults)))
        touched = "".join("\n    touched by fault %s" % f for f in faults)
        log("SOAK FAIL [%s] seed=%d %s plan: %s\n    %s%s" % (invariant, self.seed, label, plan, detail, touched))

    def count(self, *keys):
        with self.lock:
            for k in keys:
                self.behaviours[k] += 1

    def touching(self, channel, t0, t1=None, served=None):
        """The faults that reach the channel and overlap [t0, t1]; a forward
        host's fault does not reach a connection served before it began."""
        t1 = now() if t1 is None else t1
        with self.lock:
            faults = list(self.faults)
        return [f for f in faults if f.reaches(channel) and f.t_start <= t1
                and (f.t_over is None or f.t_over >= t0)
                and not (f.kind.scope == CHANNEL and served is not None and served < f.t_start)]

    def back_by(self, channel, t0):
        """When the faults that reached the channel since t0 allow it to be
        late until (inf while one lasts), or None without such faults."""
        bounds = [f.back_by() for f in self.touching(channel, t0)]
        return max(bounds) if bounds else None


SOAK = None


def now():
    return time.monotonic()


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


# ---------------------------------------------------------------- one end

class End:
    """One end of a connection (a socket of the soak's own): what it sent
    and read, how each ended, and when it saw its peer's end."""

    def __init__(self, name, sock):
        self.name = name
        self.sock = sock
        self.lock = threading.Lock()
        self.closed = False
        self.t_open = now()
        self.t_close = None
        self.t_reset = None      # this end reset the connection
        self.t_peer_end = None   # first sign of the peer's FIN or reset
        self.t_eof = None
        self.t_shut = None       # this end's FIN (shutdown of its sending)
        self.shutting = False    # its shutdown has begun (the FIN may be acked before t_shut is set)
        self.saw_reset = False
        self.base = None         # times in reports count from here
        self.pausing = threading.Event()   # its reader has begun its pause
        self.expected = b""
        self.rx = 0
        self.rx_end = None       # eof, reset, count, deadline, stopped
        self.bad = None          # (offset, expected bytes, got bytes)
        self.extra = False
        self.tx = 0
        self.tx_size = 0
        self.tx_end = None       # done, reset, stopped, deadline
        self.tx_error = None
        self.rx_error = None
        with SOAK.lock:
            SOAK.ends.add(self)

    def peer_ended(self, reset=False):
        t = now()
        if self.t_peer_end is None:
            self.t_peer_end = t
        if reset:
            self.saw_reset = True

    def poll(self):
        """Called by the monitor: notes the peer's end from the TCP state."""
        with self.lock:
            if self.closed:
                return
            try:
                state = tcp_state(self.sock)
            except OSError:
                return
        if state in PEER_ENDED:
            self.peer_ended(reset=self.closed_by_reset(state))

    def closed_by_reset(self, state):
        """A socket that has not sent its FIN reaches CLOSE only by a reset
        (after its own FIN the peer's FIN also leads there)."""
        return state == TCP_CLOSE and not self.shutting

    def reset_seen(self):
        return self.saw_reset or "reset" in (self.rx_end, self.tx_end)

    def close(self, reset=False):
        with self.lock:
            if self.closed:
                return
            if reset:
                try:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            self.sock.close()
            self.closed = True
            self.t_close = now()
            if reset:
                self.t_reset = self.t_close
        with SOAK.lock:
            SOAK.ends.discard(self)

    def summary(self):
        t0 = self.base or self.t_open

        def at(t):
            return "-" if t is None else "+%.2fs" % (t - t0)
        return ("%s: read %d of %d (%s%s%s), sent %d of %d (%s%s%s), peer end %s, closed %s%s"
                % (self.name, self.rx, len(self.expected), self.rx_end,
                   ", " + str(self.rx_error) if self.rx_error else "",
                   ", eof %s" % at(self.t_eof) if self.t_eof else "",
                   self.tx, self.tx_size, self.tx_end, ", " + str(self.tx_error) if self.tx_error else "",
                   ", FIN %s" % at(self.t_shut) if self.t_shut else "",
                   at(self.t_peer_end), at(self.t_close), " by reset" if self.t_reset else ""))


def monitor():
    while True:
        with SOAK.lock:
            ends = list(SOAK.ends)
        for e in ends:
            e.poll()
        time.sleep(0.05)


class Reader:
    """How an end reads: fast; slow (`rate` B/s for `span` s, then fast);
    paused (reads `after` bytes, then nothing for `pause` s, then fast)."""

    def __init__(self, kind, rate=0, span=0.0, after=0, pause=0.0):
        self.kind, self.rate, self.span, self.after, self.pause = kind, rate, span, after, pause

    def __str__(self):
        if self.kind == "slow":
            return "slow(%dB/s for %.1fs)" % (self.rate, self.span)
        if self.kind == "paused":
            return "paused(after %d, %.1fs)" % (self.after, self.pause)
        return "fast"

    def seconds(self):
        return self.span if self.kind == "slow" else self.pause


def draw_reader(rng, expected):
    kind = rng.choices(("fast", "slow", "paused"), (40, 25, 35))[0]
    if kind == "slow":
        return Reader("slow", rate=rng.randint(3, 32) * 1024, span=rng.uniform(2, 8))
    if kind == "paused":
        return Reader("paused", after=rng.randint(0, min(262144, expected // 2)), pause=rng.uniform(2, 8))
    return Reader("fast")


def sleep_until(t, deadline, stop=None):
    while now() < min(t, deadline):
        if stop is not None and stop.is_set():
            return
        time.sleep(min(0.05, max(0.0, min(t, deadline) - now())))


def read_stream(end, reader, deadline, stop_count=None, stop=None, on_pause=None):
    """Reads and compares with end.expected until the peer's end (eof or
    reset), stop_count bytes, the deadline or stop; returns how it ended."""
    sock = end.sock
    start = now()
    paused = reader.kind != "paused"
    while True:
        if stop_count is not None and end.rx >= stop_count:
            end.rx_end = "count"
            return end.rx_end
        if now() >= deadline:
            end.rx_end = "deadline"
            return end.rx_end
        if stop is not None and stop.is_set():
            end.rx_end = "stopped"
            return end.rx_end
        want = 65536
        if not paused:
            if end.rx >= reader.after:
                t0 = now()
                end.pausing.set()
                if on_pause:
                    on_pause()
                sleep_until(t0 + reader.pause, deadline, stop)
                paused = True
                continue
            want = min(want, reader.after - end.rx)
        if reader.kind == "slow" and now() - start < reader.span:
            want = min(want, 4096)
            ahead = end.rx / reader.rate - (now() - start)
            if ahead > 0:
                sleep_until(now() + min(ahead, TICK), deadline)
                continue
        if stop_count is not None:
            want = min(want, stop_count - end.rx)
        try:
            chunk = sock.recv(want)
        except socket.timeout:
            continue
        except OSError as ex:
            end.rx_error = ex.strerror or repr(ex)
            end.peer_ended(reset=True)
            end.rx_end = "reset"
            return end.rx_end
        if not chunk:
            try:
                reset = end.closed_by_reset(tcp_state(sock))
            except OSError:
                reset = False
            end.peer_ended(reset=reset)
            if reset or end.saw_reset:
                end.rx_end = "reset"
            else:
                end.rx_end = "eof"
                end.t_eof = now()
            return end.rx_end
        if end.bad is None and not end.extra:
            want_bytes = end.expected[end.rx:end.rx + len(chunk)]
            if chunk[:len(want_bytes)] != want_bytes:
                i = next(i for i in range(len(want_bytes)) if chunk[i] != want_bytes[i])
                end.bad = (end.rx + i, want_bytes[i:i + 24], chunk[i:i + 24])
            elif len(chunk) > len(want_bytes):
                end.extra = True
        end.rx += len(chunk)


def send_stream(end, data, deadline, stop, shutdown=False, trickle=None, fin_in_pause=None):
    """Sends data (in trickle's (chunk, gap) steps if given), then ends the
    sending with a FIN when asked (with fin_in_pause, that many seconds into
    its reader's pause, when the buffers towards it are full); stops on stop,
    the deadline or an error."""
    end.tx_size = len(data)
    view = memoryview(data)
    steps = trickle or [(len(data), 0.0)]
    for chunk, gap in steps:
        limit = min(len(data), end.tx + chunk)
        while end.tx < limit:
            if stop.is_set():
                end.tx_end = "stopped"
                return
            if now() >= deadline:
                end.tx_end = "deadline"
                return
            try:
                end.tx += end.sock.send(view[end.tx:min(limit, end.tx + 65536)])
            except socket.timeout:
                continue
            except OSError as ex:
                end.tx_error = ex.strerror or repr(ex)
                end.peer_ended(reset=True)
                end.tx_end = "reset"
                return
        sleep_until(now() + gap, deadline, stop)
    if shutdown:
        if fin_in_pause is not None:
            while not end.pausing.wait(TICK):
                if stop.is_set() or now() >= deadline or end.rx_end == "reset":
                    end.tx_end = "deadline" if now() >= deadline else "stopped"
                    return
                if end.rx_end is not None:
                    break         # its reader ended before its pause
            sleep_until(now() + fin_in_pause, deadline, stop)
        end.shutting = True
        try:
            end.sock.shutdown(socket.SHUT_WR)
            end.t_shut = now()
        except OSError as ex:
            end.shutting = False
            end.tx_error = "shutdown: %s" % ex
    end.tx_end = "done"


def run_end(end, spec, data, deadline, hold=None):
    """Runs one end's behaviour (spec: ending, reader, reset point, trickle)."""
    if spec.ending == "reject":
        # Reads only the id; answers, then closes over the unread upload.
        end.tx_size = len(data)
        sleep_until(now() + spec.reset_wait, deadline)
        try:
            end.sock.sendall(data)
            end.tx = len(data)
            end.tx_end = "done"
        except OSError as ex:
            end.tx_error = str(ex)
            end.tx_end = "reset"
        end.close()
        # A close over unread bytes is a reset, and so is one before the rest
        # of the upload arrives: the system resets on its next byte.
        end.t_reset = end.t_close
        return
    stop = threading.Event()
    sender = threading.Thread(target=send_stream, args=(end, data, deadline, stop),
                              kwargs={"shutdown": spec.ending == "half-close", "trickle": spec.trickle,
                                      "fin_in_pause": spec.fin_in_pause},
                              daemon=True)
    sender.start()

    def join_sender():
        while sender.is_alive() and now() < deadline:
            sender.join(TICK)
        if sender.is_alive():
            stop.set()
            sender.join(2)

    ending = spec.ending
    if ending == "reset":
        if read_stream(end, spec.reader, deadline, stop_count=spec.reset_after) == "count":
            sleep_until(now() + spec.reset_wait, deadline)
        stop.set()
        sender.join(2)
        end.close(reset=True)
        return
    if ending == "fin":
        read_stream(end, spec.reader, deadline, stop_count=len(end.expected))
        join_sender()
    elif ending == "half-close":
        read_stream(end, spec.reader, deadline)
        join_sender()
    elif ending == "read-to-end":
        read_stream(end, spec.reader, deadline)
        stop.set()
        sender.join(2)
    elif ending == "idle-open":
        read_stream(end, spec.reader, deadline)
        join_sender()
        if end.rx_end == "eof":
            sleep_until(now() + SOAK.limit(IDLE_HOLD), deadline + SOAK.limit(IDLE_HOLD), hold)
    else:
        raise AssertionError(ending)
    if end.rx_end == "deadline" or end.tx_end == "deadline":
        end.close(reset=True)
    else:
        end.close()


# ---------------------------------------------------------- general channels

class Spec:
    def __init__(self, ending, reader, size, reset_after=0, reset_wait=0.0, trickle=None):
        self.ending, self.reader, self.size = ending, reader, size
        self.reset_after, self.reset_wait, self.trickle = reset_after, reset_wait, trickle
        self.fin_in_pause = None

    def __str__(self):
        extra = ""
        if self.ending == "reset":
            extra = "(after %d, %.1fs later)" % (self.reset_after, self.reset_wait)
        elif self.ending == "reject":
            extra = "(%.1fs)" % self.reset_wait
        elif self.fin_in_pause is not None:
            extra = "(FIN %.1fs into the pause)" % self.fin_in_pause
        sender = " trickle(%d steps, %.1fs)" % (len(self.trickle), sum(g for _, g in self.trickle)) \
            if self.trickle else ""
        return "%s%s reader=%s sends=%d%s" % (self.ending, extra, self.reader, self.size, sender)

    def seconds(self):
        return self.reader.seconds() + self.reset_wait + sum(g for _, g in self.trickle or [])


# client ending -> server endings it pairs with
PAIRS = {
    "fin": ("fin", "half-close", "reset"),
    "half-close": ("fin", "half-close", "reset"),
    "reset": ("fin", "half-close", "reset"),
    "read-to-end": ("fin", "reset", "reject"),
    "idle-open": ("fin",),
    "trickle": ("fin", "half-close"),
}
CLIENT_WEIGHTS = {"fin": 18, "half-close": 20, "reset": 16, "read-to-end": 14, "idle-open": 12, "trickle": 8}


def draw_size(rng):
    r = rng.random()
    if r < 0.10:
        return 0
    if r < 0.25:
        return rng.randint(1, 4096)
    if r < 0.50:
        return rng.randint(4096, 131072)
    if r < 0.80:
        return rng.randint(131072, 1 << 20)
    return rng.randint(1 << 20, 3 << 20)


def reset_peer_size(rng):
    """What the peer of a resetting end sends: either all of it fits in the
    path (the peer has finished and closed when the reset comes) or not."""
    return rng.randint(200_000, 600_000) if rng.random() < 0.5 else rng.randint(1_500_000, 3_000_000)


class Plan:
    def __init__(self, rng, channel, index):
        self.channel, self.index = channel, index
        c_end = rng.choices(list(CLIENT_WEIGHTS), list(CLIENT_WEIGHTS.values()))[0]
        s_end = rng.choice(PAIRS[c_end])
        up, down = draw_size(rng), draw_size(rng)
        # Mostly a request, then the FIN while the answer comes in.
        if c_end == "half-close" and rng.random() < 0.7:
            up = rng.randint(0, 65536)
        if s_end == "half-close" and rng.random() < 0.7:
            down = rng.randint(0, 65536)
        trickle = None
        if c_end == "idle-open":
            up = rng.randint(0, 8192)
        if c_end == "trickle":
            steps = rng.randint(3, 6)
            trickle = [(rng.randint(1, 20000), rng.uniform(0.5, 4.0)) for _ in range(steps)]
            up = sum(c for c, _ in trickle)
        if s_end == "reject":
            up, down = rng.randint(1_500_000, 3_000_000), rng.randint(0, 2000)
        if c_end == "reset":
            down = reset_peer_size(rng)
        if s_end == "reset":
            up = reset_peer_size(rng)
        c_reader, s_reader = draw_reader(rng, down), draw_reader(rng, up)
        c_reader.after += ID_LEN      # the client's stream begins with its echoed id
        self.client = Spec("fin" if c_end == "trickle" else c_end, c_reader, up, trickle=trickle)
        self.client.label = c_end
        self.server = Spec(s_end, s_reader, down)
        if c_end == "reset":
            self.client.reset_after = ID_LEN + rng.randint(0, down // 3)
            self.client.reset_wait = rng.uniform(0.5, 4.0)
        if s_end == "reset":
            self.server.reset_after = rng.randint(0, up // 3)
            self.server.reset_wait = rng.uniform(0.5, 4.0)
        if s_end == "reject":
            self.server.reset_wait = rng.uniform(1.0, 3.0)
        # A half-closing end whose reader pauses often sends its FIN in the
        # pause, behind in reading with its buffers full.
        for spec in (self.client, self.server):
            if spec.ending == "half-close" and spec.reader.kind == "paused" and rng.random() < 0.7:
                spec.fin_in_pause = rng.uniform(0.5, max(0.5, spec.reader.pause - 0.5))
        key = "%d:%d:%d" % (SOAK.seed, channel, index)
        self.id = b"ZS%04d%06d" % (channel, index)
        self.up = random.Random(key + ":up").randbytes(up)
        self.down = random.Random(key + ":down").randbytes(down)

    def label(self):
        return "channel %d connection %d" % (self.channel, self.index)

    def __str__(self):
        return "client %s | server %s" % (self.client, self.server)

    def budget(self):
        """Seconds the connection may take once served."""
        moved = len(self.up) + len(self.down)
        return SOAK.limit(40 + moved / 100_000 + self.client.seconds() + self.server.seconds())


class Connection:
    def __init__(self, plan, port):
        self.plan = plan
        self.port = port
        self.t_start = None       # the client's first connect
        self.t_connected = None   # the client's connect returned
        self.refused_for = None   # the channel refused connections this long (locked)
        self.recorded = False
        self.t_served = None
        self.served = threading.Event()
        self.hold = threading.Event()      # an idle client may close
        self.abandon = threading.Event()
        self.client = None
        self.server = None
        self.client_done = threading.Event()
        self.server_done = threading.Event()
        self.client_error = None

    def start(self):
        self.t_start = now()
        threading.Thread(target=self.run_client, daemon=True).start()

    def died(self):
        """The client's end is done and the forward host never got it."""
        return self.client_done.is_set() and self.t_served is None

    def run_client(self):
        try:
            self._run_client()
        except Exception as ex:           # a fault of the soak itself
            self.client_error = repr(ex)
            SOAK.fail("deadline", self.plan.label(), self.plan, "client: %r" % ex)
        finally:
            if self.client is not None:
                self.client.close(reset=True)
            self.client_done.set()

    def _run_client(self):
        p = self.plan
        sock = connect_while_faults(("127.0.0.1", self.port), p.channel, self.t_start, self.abandon)
        if sock is None:
            self.refused_for = now() - self.t_start
            return
        self.t_connected = now()
        sock.settimeout(TICK)
        end = End("client", sock)
        end.expected = p.id + p.down
        self.client = end
        sock.sendall(p.id)
        # Its turn comes when the forward host echoes the id.
        while end.rx < ID_LEN:
            if self.abandon.is_set():
                return
            if read_stream(end, FAST, now() + TICK, stop_count=ID_LEN) in ("eof", "reset"):
                return
        if end.bad:
            return
        run_end(end, p.client, p.up, now() + p.budget() + SOAK.slack, hold=self.hold)

    def run_server(self, sock):
        try:
            self.server = End("forward host", sock)
            self.server.expected = b"" if self.plan.server.ending == "reject" else self.plan.up
            sock.sendall(self.plan.id)
            run_end(self.server, self.plan.server, self.plan.down, now() + self.plan.budget() + SOAK.slack)
        except Exception as ex:
            SOAK.fail("deadline", self.plan.label(), self.plan, "forward host: %r" % ex)
        finally:
            if self.server is not None:
                self.server.close(reset=True)
            self.server_done.set()

    def gone(self):
        """When both ends had closed."""
        if self.client is None or self.server is None:
            return None
        if self.client.t_close is None or self.server.t_close is None:
            return None
        return max(self.client.t_close, self.server.t_close)

    def report(self):
        for e in (self.client, self.server):
            if e is not None:
                e.base = self.t_served
        return "\n    ".join(e.summary() for e in (self.client, self.server) if e is not None)

    def touched(self):
        """The faults that overlapped this connection's life."""
        return SOAK.touching(self.plan.channel, self.t_start, self.gone() or now(), self.t_served)

    def check(self):
        """The invariants of the connection itself, once both ends are done."""
        p = self.plan
        self.recorded = True
        fails = []
        if self.client is None:
            return
        touched = self.touched()
        excused = any(f.kind.resets for f in touched)
        if self.server is None:
            if self.client.bad:
                fails.append(("bytes", "the client's first bytes back were not its id: %r" % (self.client.bad,)))
            elif self.client.rx_end == "eof" or (self.client.rx_end == "reset" and not excused):
                fails.append(("bytes", "the client's connection ended (%s) before the forward host got it"
                              % self.client.rx_end))
            elif self.client.rx_end != "reset":
                fails.append(("deadline", "the forward host never got the connection"))
        else:
            for e, peer in ((self.client, self.server), (self.server, self.client)):
                fails += end_failures(e, peer, excused)
        for inv, detail in fails:
            SOAK.fail(inv, p.label(), p, "%s\n    %s" % (detail, self.report()), faults=touched)
        if touched:
            SOAK.count("touched by a fault", *("touched by " + f.kind.name for f in touched))
        return not fails


def end_failures(e, peer, excused=False):
    """What one end did wrong; excused: a fault touched the connection and
    may have reset it (a killed program's connections end with a reset too,
    never with a clean end)."""
    out = []
    someone_reset = e.t_reset is not None or peer.t_reset is not None
    if e.rx_end == "eof" and e.reset_seen():
        e.rx_end = "reset"       # the sender took the reset; the reader then saw an end
    if e.bad:
        out.append(("bytes", "%s read altered bytes at offset %d: expected %s, got %s"
                    % (e.name, e.bad[0], e.bad[1].hex(), e.bad[2].hex())))
    elif e.extra:
        out.append(("bytes", "%s read %d bytes, %d more than were sent" % (e.name, e.rx, e.rx - len(e.expected))))
    elif e.rx_end == "eof" and e.rx != len(e.expected):
        out.append(("bytes", "%s: a clean end after %d of %d bytes" % (e.name, e.rx, len(e.expected))))
    if not someone_reset and not excused:
        if e.rx_end == "reset":
            out.append(("bytes", "%s read a reset (%s) though neither end reset" % (e.name, e.rx_error)))
        if e.tx_end == "reset":
            out.append(("bytes", "%s: sending failed (%s) though neither end reset" % (e.name, e.tx_error)))
    if "deadline" in (e.rx_end, e.tx_end):
        out.append(("deadline", "%s: not done by its deadline (reading: %s, sending: %s)" % (e.name, e.rx_end, e.tx_end)))
    if not excused and peer.t_reset is not None and (e.t_close is None or e.t_close > peer.t_reset):
        if e.t_reset is None or e.t_reset > peer.t_reset:
            seen = [t for t in (e.t_peer_end, e.t_close) if t is not None]
            seen = min(seen) if seen else None
            if seen is None or seen - peer.t_reset > SOAK.limit(RESET_LIMIT):
                out.append(("reset", "%s reset; %s saw it %s" % (
                    peer.name, e.name, "never" if seen is None else "%.2f s later" % (seen - peer.t_reset))))
    return out


FAST = Reader("fast")


class ForwardHost:
    """Listens behind one general channel; each connection's id picks its plan."""

    def __init__(self, channel, port):
        self.channel = channel
        self.port = port
        self.pending = {}
        self.forgotten = set()
        self.silent = []
        self.lock = threading.Lock()
        self.listen()

    def listen(self):
        self.ls = e2e.one_shot_server(self.port)
        self.ls.listen(16)
        threading.Thread(target=self.accept, args=(self.ls,), daemon=True).start()

    def expect(self, conn):
        with self.lock:
            self.pending[conn.plan.id] = conn

    def silence(self):
        """Its listener replaced by one that answers no SYN."""
        self.ls.shutdown(socket.SHUT_RDWR)   # ends the accept that waits on it
        self.ls.close()
        self.silent = silent_listener("127.0.0.1", self.port)

    def answer(self):
        for sock in self.silent:
            sock.close()
        self.silent = []
        self.listen()

    def forget(self, conn):
        """A connection whose client ended before it was served."""
        with self.lock:
            self.pending.pop(conn.plan.id, None)
            self.forgotten.add(conn.plan.id)

    def accept(self, ls):
        while True:
            try:
                sock, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        t = now()
        sock.settimeout(10)
        head = b""
        try:
            while len(head) < ID_LEN:
                chunk = sock.recv(ID_LEN - len(head))
                if not chunk:
                    break
                head += chunk
        except OSError:
            pass
        with self.lock:
            conn = self.pending.pop(head, None)
            late = head in self.forgotten
        if conn is None and late:
            log("note: channel %d: %r reached the forward host after its client had ended" % (self.channel, head))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        if conn is None and not head:
            log("note: channel %d: a connection to the forward host without a byte" % self.channel)
            sock.close()
            return
        if conn is None:
            SOAK.fail("bytes", "channel %d" % self.channel, "-",
                      "the forward host's first bytes are no connection's id: %r" % head)
            sock.close()
            return
        conn.t_served = t
        conn.served.set()
        sock.settimeout(TICK)
        conn.run_server(sock)


def wait_for(predicate, timeout):
    deadline = now() + timeout
    while now() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


DIED = "died"


def connect_while_faults(address, channel, t0, abandon):
    """Connects to a channel's local port; while it refuses (a fault closed
    its listener), again until the faults' bound and NEXT_WAIT_MAX more.
    None when it refused that long."""
    while True:
        try:
            return socket.create_connection(address, timeout=10)
        except ConnectionRefusedError:
            back = SOAK.back_by(channel, t0)
            if abandon.is_set() or now() > max(t0, back or t0) + SOAK.limit(NEXT_WAIT_MAX):
                return None
            time.sleep(TICK)


def owed_by(channel, since, t0):
    """When the channel owes its next connection, counted from since; faults
    that reached it from t0 on move that to their bound (inf while one lasts)."""
    back = SOAK.back_by(channel, t0)
    return max(since, back or since) + SOAK.limit(NEXT_LIMIT)


def wait_settled(conn, channel, since, t0):
    """Waits until conn is served or has died unserved; False when the
    channel served nothing NEXT_WAIT_MAX past what it owed."""
    return wait_until_owed(lambda: conn.t_served is not None or conn.died(), channel, since, t0)


def wait_until_owed(predicate, channel, since, t0):
    while not predicate():
        if now() > owed_by(channel, since, t0) + SOAK.limit(NEXT_WAIT_MAX - NEXT_LIMIT):
            return predicate()
        time.sleep(0.05)
    return True


def next_served(prev, nxt, label, plan):
    """The channel's next connection after prev: served in time? False when
    the channel is locked, DIED when nxt ended before it was served (a fault
    took it)."""
    channel = prev.plan.channel
    idle = prev.plan.client.ending == "idle-open"
    # An idle client holds its side until the next connection is served.
    if idle:
        settled = wait_until_owed(lambda: nxt.t_served is not None or nxt.died(), channel,
                                  prev.t_start + prev.plan.budget() + SOAK.slack + SOAK.limit(IDLE_HOLD),
                                  prev.t_start)
    prev.hold.set()
    prev.client_done.wait(SOAK.limit(600) + SOAK.slack)
    prev.server_done.wait(SOAK.limit(600) + SOAK.slack)
    gone = prev.gone()
    if gone is None:
        return True       # a failure of prev already
    if not idle:
        settled = wait_settled(nxt, channel, gone, prev.t_start)
    if nxt.refused_for is not None:
        SOAK.fail("next", label, plan, "the channel refused connections for %.0f s after both ends were gone; "
                  "channel given up\n    next: %s\n    %s" % (nxt.refused_for, nxt.plan, prev.report()),
                  faults=SOAK.touching(channel, prev.t_start))
        return False
    if not settled:
        SOAK.fail("next", label, plan, "the channel served nothing for %.0f s after both ends were gone; "
                  "channel given up\n    next: %s\n    %s" % (now() - gone, nxt.plan, prev.report()),
                  faults=SOAK.touching(channel, prev.t_start))
        return False
    if nxt.t_served is None:
        return DIED
    touched = SOAK.touching(channel, prev.t_start, nxt.t_served)
    if idle and prev.client.t_eof is None:
        return True       # no clean end at the client: a failure of prev already
    # Counted from when the next connection was there to be served: the
    # soak may start it only after prev has ended.
    there = nxt.t_start if nxt.t_start is not None else 0.0
    if idle and not touched:
        late = nxt.t_served - max(prev.client.t_eof, there)
        if late > SOAK.limit(IDLE_LIMIT):
            SOAK.fail("idle", label, plan, "the next connection reached the forward host %.2f s after the "
                      "forward host's end reached the idle client\n    %s" % (late, prev.report()))
    else:
        base = max(gone, there)
        owed = owed_by(channel, base, prev.t_start)
        if nxt.t_served > owed:
            SOAK.fail("next", label, plan, "the next connection reached the forward host %.2f s after both "
                      "ends were gone%s\n    %s" % (nxt.t_served - base, ", %.2f s past the faults' bound"
                                                   % (nxt.t_served - owed) if touched else "", prev.report()),
                      faults=touched)
    return True


def run_channel(channel, start, finish, bury, first_missed):
    """One channel's connections one after another while the soak runs:
    start(rng, index) starts the next (it then waits in the listener's
    queue); finish(prev, nxt) waits for prev's end and checks that nxt (None
    after the last) is served, False when the channel is locked, DIED when
    nxt ended unserved; bury(nxt) then checks it (False: it was served late
    after all) and the channel's next connection takes its place."""
    rng = random.Random("%d:%d" % (SOAK.seed, channel))
    index = 0
    prev = None
    while True:
        nxt = None
        if now() < SOAK.stop_at:
            nxt = start(rng, index)
            index += 1
        if prev is None:
            if nxt is None:
                return
            if not wait_settled(nxt, channel, nxt.t_start, nxt.t_start) or nxt.refused_for is not None:
                SOAK.fail("next", nxt.plan.label(), nxt.plan, first_missed,
                          faults=SOAK.touching(channel, nxt.t_start))
                nxt.abandon.set()
                return
            result = DIED if nxt.t_served is None else True
        else:
            result = finish(prev, nxt)
            if result is False:
                if nxt is not None:
                    nxt.abandon.set()
                return
        if nxt is None:
            return
        if result == DIED and bury(nxt):
            continue
        prev = nxt


def general_channel(channel, host):
    local, _ = GENERAL[channel]

    def start(rng, index):
        conn = Connection(Plan(rng, channel, index), local)
        host.expect(conn)
        conn.start()
        return conn

    def finish(prev, conn):
        ok = True
        if conn is not None:
            ok = next_served(prev, conn, prev.plan.label(), prev.plan)
        else:
            prev.hold.set()
            prev.client_done.wait(SOAK.limit(600))
            prev.server_done.wait(SOAK.limit(600))
        if not prev.recorded:
            record(prev)
        return ok

    def bury(conn):
        if wait_for(lambda: conn.t_served is not None, SOAK.limit(2.0)):
            return False
        host.forget(conn)
        record(conn)
        return True

    run_channel(channel, start, finish, bury, "the channel's first connection was not served")


def record(conn):
    p = conn.plan
    if conn.check():
        log("soak %s ok: %s" % (p.label(), p))
    SOAK.count("client " + p.client.label, "server " + p.server.ending,
               "client reader " + p.client.reader.kind, "server reader " + p.server.reader.kind)
    with SOAK.lock:
        SOAK.connections += 1
        SOAK.bytes += (conn.client.rx if conn.client else 0) + (conn.server.rx if conn.server else 0)


# --------------------------------------------------------------- FTP channel

FTP_FILES = 6


def ftp_files(root):
    rng = random.Random("%d:ftp-files" % SOAK.seed)
    sizes = [0, rng.randint(1, 1000), rng.randint(10_000, 100_000), rng.randint(200_000, 800_000),
             rng.randint(1 << 20, 2 << 20), rng.randint(2 << 20, 3 << 20)]
    files = {}
    for n, size in enumerate(sizes):
        name = "f%d.bin" % n
        files[name] = rng.randbytes(size)
        with open(os.path.join(root, name), "wb") as f:
            f.write(files[name])
    return files


class FtpPlan:
    def __init__(self, rng, index, files):
        self.channel, self.index = FTP_CHANNEL, index
        self.passive = rng.random() < 0.5
        self.steps = []
        for s in range(rng.randint(1, 3)):
            if rng.random() < 0.7:
                name = rng.choice(sorted(files))
                reader = draw_reader(rng, len(files[name]))
                self.steps.append(("RETR", name, reader, rng.random() < 0.3,
                                   reader.kind == "paused" and rng.random() < 0.6))
            else:
                self.steps.append(("STOR", "up-%d-%d.bin" % (index, s), draw_size(rng) // 2, False, False))
        self.pasv_unused = rng.random() < 0.4
        self.quit = rng.choice(("quit", "quit-then-eof", "quit-half-close"))
        self.seed_key = "%d:ftp:%d" % (SOAK.seed, index)

    def label(self):
        return "FTP session %d" % self.index

    def __str__(self):
        steps = []
        for cmd, name, x, keep, noop in self.steps:
            if cmd == "RETR":
                steps.append("RETR %s reader=%s%s%s" % (name, x, " keep-open" if keep else "",
                                                        " NOOP-in-pause" if noop else ""))
            else:
                steps.append("STOR %d bytes" % x)
        return "%s; %s; %s%s" % ("passive" if self.passive else "active", "; ".join(steps),
                                 "PASV unused; " if self.pasv_unused else "", self.quit)

    def budget(self):
        moved = sum(len(FILES[s[1]]) if s[0] == "RETR" else s[2] for s in self.steps)
        return SOAK.limit(30 + moved / 100_000 + sum(s[2].seconds() for s in self.steps if s[0] == "RETR"))


FILES = {}


class FtpSession:
    def __init__(self, plan, root):
        self.plan = plan
        self.root = root
        self.t_start = None
        self.refused_for = None
        self.t_served = None
        self.t_gone = None
        self.served = threading.Event()
        self.done = threading.Event()
        self.hold = threading.Event()
        self.abandon = threading.Event()
        self.failed = False
        self.counted = False

    def start(self):
        self.t_start = now()
        threading.Thread(target=self.run, daemon=True).start()

    def died(self):
        return self.done.is_set() and self.t_served is None

    def touched(self):
        # In passive mode each data link is a new forward connect: a forward
        # host's fault that begins after the control connection reaches it.
        served = None if self.plan.passive else self.t_served
        return SOAK.touching(FTP_CHANNEL, self.t_start, self.t_gone or now(), served)

    def excused(self):
        return any(f.kind.resets for f in self.touched())

    def data_link_failed(self):
        """A passive transfer whose data link a forward host's fault may have
        failed: the FTP server then waits for a data connection that never
        comes, and its reply to the transfer command never comes either."""
        return (self.plan.passive and self.doing.startswith("step")
                and any(f.kind.scope == CHANNEL for f in self.touched()))

    def fail(self, invariant, detail):
        self.failed = True
        SOAK.fail(invariant, self.plan.label(), self.plan, detail, faults=self.touched())

    def run(self):
        ftp = ftplib.FTP()
        kept = None
        self.doing = "waiting for the banner"
        try:
            sock = connect_while_faults(("127.0.0.1", 21), FTP_CHANNEL, self.t_start, self.abandon)
            if sock is None:
                self.refused_for = now() - self.t_start
                return
            # ftplib's connect, on the connection made here.
            ftp.sock, ftp.host = sock, "127.0.0.1"
            ftp.af = sock.family
            ftp.file = sock.makefile("r", encoding=ftp.encoding)
            sock.settimeout(SOAK.limit(IDLE_HOLD + NEXT_WAIT_MAX + 600) + SOAK.slack)
            ftp.welcome = ftp.getresp()
            if self.abandon.is_set():
                ftp.close()
                return
            self.t_served = now()
            self.served.set()
            ftp.sock.settimeout(SOAK.limit(REPLY_LIMIT))
            ftp.timeout = SOAK.limit(REPLY_LIMIT)
            self.doing = "login"
            ftp.login("user", "secret")
            ftp.voidcmd("TYPE I")
            ftp.set_pasv(self.plan.passive)
            deadline = now() + self.plan.budget() + SOAK.slack
            for step, (cmd, name, x, keep, noop) in enumerate(self.plan.steps):
                self.doing = "step %d (%s %s%s)" % (step + 1, cmd, name, ", the one before kept open" if kept else "")
                if cmd == "RETR":
                    kept = self.retr(ftp, name, x, keep, noop, kept, deadline)
                else:
                    kept = self.stor(ftp, name, x, step, kept, deadline)
                if kept is False:
                    return
            if kept is not None:
                kept.close()
                kept = None
            if self.plan.pasv_unused:
                self.doing = "PASV"
                host, port = ftplib.parse227(ftp.sendcmd("PASV"))
            self.doing = self.plan.quit
            self.end_session(ftp)
            if self.plan.pasv_unused:
                address = "0100007F:%04X" % port
                t0 = now()
                if not wait_for(lambda: address not in e2e.listening_sockets(), SOAK.limit(LISTENER_LIMIT)):
                    self.fail("listener", "the unused data listener %s:%d still listens %.0f s after the "
                              "session ended" % (host, port, now() - t0))
        except EOFError as ex:
            # A clean end of the control connection in the middle of the session.
            if not self.abandon.is_set():
                self.fail("bytes" if self.touched() else "deadline", "%s: %r" % (self.doing, ex))
        except (OSError, ftplib.Error) as ex:
            if self.abandon.is_set():
                pass
            elif self.excused() and (not isinstance(ex, socket.timeout) or self.data_link_failed()):
                log("soak %s ended by a fault: %s: %r" % (self.plan.label(), self.doing, ex))
            else:
                self.fail("deadline", "%s: %r" % (self.doing, ex))
        except Exception as ex:           # a fault of the soak itself
            self.fail("deadline", "%s: soak error %r" % (self.doing, ex))
        finally:
            if kept:
                kept.close()
            ftp.close()
            self.t_gone = now()
            self.done.set()

    def control_end(self, ftp):
        """What the control connection gives after the 221: b"" at its end."""
        ftp.sock.settimeout(SOAK.limit(RESET_LIMIT))
        try:
            return ftp.sock.recv(1)
        except OSError:
            if self.excused():
                raise        # a fault's reset: run() judges it
            return b"(error)"

    def end_session(self, ftp):
        if self.plan.quit == "quit":
            reply = ftp.quit()
        elif self.plan.quit == "quit-then-eof":
            # QUIT, then the server's end first, then ours.
            reply = ftp.sendcmd("QUIT")
            rest = self.control_end(ftp)
            if rest != b"":
                self.fail("deadline", "after 221 the FTP server's end did not come: %r" % rest)
        else:
            # QUIT and at once the end of our sending: the session ends in two half-closes.
            ftp.putcmd("QUIT")
            ftp.sock.shutdown(socket.SHUT_WR)
            reply = ftp.getresp()
            rest = self.control_end(ftp)
            if rest != b"":
                self.fail("deadline", "after 221 the control connection did not end: %r" % rest)
        if not reply.startswith("221"):
            self.fail("deadline", "QUIT answered %r" % reply)

    def retr(self, ftp, name, reader, keep, noop, kept, deadline):
        conn = ftp.transfercmd("RETR " + name)
        if kept is not None:
            kept.close()      # kept open until this transfer had started
        conn.settimeout(TICK)
        end = End("FTP data of RETR %s" % name, conn)
        end.expected = FILES[name]
        replies = {}

        def noop_in_pause():
            time.sleep(0.5)
            t0 = now()
            ftp.sock.settimeout(SOAK.limit(REPLY_LIMIT))
            try:
                ftp.putcmd("NOOP")
                lines = []
                while not lines or not lines[-1].startswith("200"):
                    lines.append(ftp.getline())
                replies["noop"] = now() - t0
                replies["lines"] = lines
            except (OSError, EOFError) as ex:
                replies["noop-error"] = repr(ex)
                if isinstance(ex, OSError) and not isinstance(ex, socket.timeout) and self.excused():
                    return        # a fault reset the session
            if replies.get("noop", 1e9) > SOAK.limit(NOOP_LIMIT):
                self.fail("other-link", "NOOP while the data connection waited: %s" % (
                    "answered after %.2f s" % replies["noop"] if "noop" in replies else replies["noop-error"]))

        read_stream(end, reader, deadline, on_pause=noop_in_pause if noop else None)
        found = end_failures(end, NO_PEER, self.excused())
        for inv, detail in found:
            self.fail(inv, detail + "\n    " + end.summary())
        if end.rx_end != "eof" or found:
            end.close(reset=True)
            return False
        final = next((l for l in replies.get("lines", []) if l.startswith("226")), None)
        if final is None:
            final = ftp.voidresp()
        if keep:
            with SOAK.lock:
                SOAK.ends.discard(end)
            return end.sock
        end.close()
        return None

    def stor(self, ftp, name, size, step, kept, deadline):
        data = random.Random(self.plan.seed_key + ":%d" % step).randbytes(size)
        conn = ftp.transfercmd("STOR " + name)
        if kept is not None:
            kept.close()
        conn.settimeout(TICK)
        end = End("FTP data of STOR", conn)
        send_stream(end, data, deadline, threading.Event())
        end.close()
        if end.tx_end == "reset" and self.excused():
            return False
        if end.tx_end != "done":
            self.fail("deadline" if end.tx_end == "deadline" else "bytes", "STOR: " + end.summary())
            return False
        ftp.voidresp()
        with open(os.path.join(self.root, name), "rb") as f:
            stored = f.read()
        if stored != data:
            self.fail("bytes", "STOR of %d bytes stored %d bytes, %s" % (
                size, len(stored), "a prefix" if data.startswith(stored) else "different"))
        return None


class _NoPeer:
    t_reset = None
    name = "FTP server"

    def reset_seen(self):
        return False


NO_PEER = _NoPeer()


def ftp_channel(root):
    def start(rng, index):
        sess = FtpSession(FtpPlan(rng, index, FILES), root)
        sess.start()
        return sess

    def record_session(sess):
        if sess.counted:
            return
        sess.counted = True
        SOAK.count("ftp " + ("passive" if sess.plan.passive else "active"), "ftp " + sess.plan.quit,
                   *["ftp %s%s" % (s[0], " keep-open" if s[3] else "") for s in sess.plan.steps],
                   *(["ftp PASV unused"] if sess.plan.pasv_unused else []))
        touched = sess.touched()
        if touched:
            SOAK.count("touched by a fault", *("touched by " + f.kind.name for f in touched))
        with SOAK.lock:
            SOAK.connections += 1

    def finish(prev, sess):
        prev.done.wait(SOAK.limit(900) + SOAK.slack)
        record_session(prev)
        if sess is None:
            return True
        since = max(prev.t_gone, sess.t_start)
        touched = SOAK.touching(FTP_CHANNEL, prev.t_start)
        if not wait_settled(sess, FTP_CHANNEL, since, prev.t_start) or sess.refused_for is not None:
            SOAK.fail("next", prev.plan.label(), prev.plan,
                      "the FTP channel answered no next session for %.0f s after this one ended; "
                      "channel given up" % (now() - prev.t_gone), faults=touched)
            return False
        if sess.t_served is None:
            return DIED
        owed = owed_by(FTP_CHANNEL, since, prev.t_start)
        if sess.t_served > owed:
            SOAK.fail("next", prev.plan.label(), prev.plan,
                      "the next session's banner came %.2f s after this one ended%s"
                      % (sess.t_served - since, ", %.2f s past the faults' bound" % (sess.t_served - owed)
                         if touched else ""), faults=SOAK.touching(FTP_CHANNEL, prev.t_start, sess.t_served))
        return True

    def bury(sess):
        record_session(sess)
        return True

    run_channel(FTP_CHANNEL, start, finish, bury, "the FTP channel's first session had no banner")


# ------------------------------------------------- the messenger's faults

LINK_BACK_LIMIT = 90.0   # link back -> tunnel up (the client connects once a minute)
FAIL_BACK_LIMIT = 15.0   # a command not taken -> channels serve again
DELAY_BACK_LIMIT = 5.0   # SENDING on time again -> channels at their pace
SYN_RETRIES = 3          # the namespace's SYN retries: an unanswered connect
SYN_GIVE_UP = 15.0       # fails after 1 + 2 + 4 + 8 s
LOOKUP_GIVE_UP = 10.0    # the resolver's two tries of 5 s each
FAULT_SLACK = LINK_BACK_LIMIT + 15.0
FAULT_GAP = (3.0, 10.0)  # seconds between one fault's end and the next
FORWARD_HIT_WAIT = 30.0  # a forward host's fault lasts until a connection meets it

RESOLVER = ("127.0.0.53", 53)
ANSWER = {0: e2e.FTP_HOST}          # each forward host's address (general: 127.0.0.1)
REFUSING = "127.0.0.5"              # nothing listens there
SILENT = "127.0.0.6"                # listeners with a full backlog: SYNs go unanswered
# Forward hosts given as the local host (the program connects to them at
# once, itself); the others are names.
LOCAL_FORWARD = {2: "127.0.0.1", 4: "localhost"}

TUNNEL, CHANNEL = "tunnel", "channel"


def forward_name(channel):
    return "fwd%d.soak.test" % channel


def forward_port(channel):
    return 21 if channel == FTP_CHANNEL else GENERAL[channel][1]


class Resolver:
    """The name server of the namespace: each channel's forward host name is
    answered with an address, after a delay (never, once the resolver has
    given up, is the same for the program)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.modes = {c: (ANSWER.get(c, "127.0.0.1"), 0.0) for c in range(5)}
        self.lookups = 0
        self.asked = Counter()   # lookups by channel
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(RESOLVER)
        threading.Thread(target=self.serve, daemon=True).start()

    def answer(self, channel, address=None, delay=0.0):
        with self.lock:
            self.modes[channel] = (address or ANSWER.get(channel, "127.0.0.1"), delay)

    def serve(self):
        names = {forward_name(c).encode(): c for c in range(5)}
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(query) < 17:
                continue
            labels, i = [], 12
            while i < len(query) and query[i]:
                labels.append(query[i + 1:i + 1 + query[i]])
                i += 1 + query[i]
            qtype = query[i + 1:i + 3]
            question = query[12:i + 5]
            channel = names.get(b".".join(labels).lower())
            if channel is None:
                self.reply(peer, query[:2], question, 3, None)
                continue
            with self.lock:
                address, delay = self.modes[channel]
                self.lookups += 1
                self.asked[channel] += 1
            address = address if qtype == b"\x00\x01" else None
            if delay > 0:
                threading.Timer(delay, self.reply, (peer, query[:2], question, 0, address)).start()
            else:
                self.reply(peer, query[:2], question, 0, address)

    def reply(self, peer, ident, question, rcode, address):
        answer = b""
        if address is not None:
            answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04" + socket.inet_aton(address)
        head = ident + struct.pack(">HHHHH", 0x8180 | rcode, 1, 1 if answer else 0, 0, 0)
        try:
            self.sock.sendto(head + question + answer, peer)
        except OSError:
            pass


def private_resolver(root):
    """A mount namespace of this process whose /etc/resolv.conf names the
    soak's name server, and fewer SYN retries in the network namespace; the
    programs started afterwards inherit both."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_bind, ms_rec, ms_private = 0x00020000, 0x1000, 0x4000, 0x40000
    path = os.path.join(root, "resolv.conf")
    with open(path, "w") as f:
        f.write("nameserver %s\n" % RESOLVER[0])
    for call in (lambda: libc.unshare(clone_newns),
                 lambda: libc.mount(b"none", b"/", None, ms_rec | ms_private, None),
                 lambda: libc.mount(path.encode(), b"/etc/resolv.conf", None, ms_bind, None)):
        if call() != 0:
            raise OSError(ctypes.get_errno(), "the namespace's own resolv.conf: %s" % os.strerror(ctypes.get_errno()))
    with open("/proc/sys/net/ipv4/tcp_syn_retries", "w") as f:
        f.write(str(SYN_RETRIES))


def silent_listener(address, port):
    """A listener whose backlog one connection fills: SYNs go unanswered."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((address, port))
    ls.listen(0)
    return [ls, socket.create_connection((address, port), timeout=5)]


def silent_hosts(channels):
    """At SILENT, one such listener per forward port."""
    return [s for c in channels for s in silent_listener(SILENT, forward_port(c))]


def listen_overflows():
    """SYNs the namespace dropped at a full listener so far."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])


class Fault:
    """One fault drawn: its kind, where, how long, and when it began, ended
    and stopped having an effect."""

    def __init__(self, kind, rng, channels):
        self.kind = kind
        self.side = rng.choice(("alice", "bob"))
        if kind.side:
            self.side = kind.side
        self.channel = rng.choice(channels)
        self.hold = rng.uniform(*kind.hold) if kind.hold else 0.0
        self.amount = kind.amount(rng) if kind.amount else None
        self.t_start = None
        self.t_end = None
        self.t_over = None

    def reaches(self, channel):
        return self.kind.scope == TUNNEL or channel == self.channel

    def back_by(self):
        if self.t_end is None:
            return float("inf")
        return self.t_end + self.kind.lingers(self) + SOAK.limit(self.kind.back)

    def __str__(self):
        where = ("channel %d" % self.channel) if self.kind.scope == CHANNEL else self.side
        what = "" if self.amount is None else " %s" % self.amount
        held = " for %.1fs" % self.hold if self.kind.hold else ""

        def at(t):
            return "-" if t is None else "%.1f" % (t - e2e.START)
        return "%s%s at %s%s (t=%s..%s, over %s)" % (self.kind.name, what, where, held,
                                                      at(self.t_start), at(self.t_end), at(self.t_over))


class Faulted:
    """What the faults act on: the world, the name server, the forward hosts."""

    def __init__(self, world, resolver, hosts):
        self.world, self.resolver, self.hosts = world, resolver, hosts

    def control(self, user, line):
        reply = self.world.sims[user][1].request(line)
        if not reply.startswith("OK"):
            raise AssertionError("skypesim %s: %s -> %s" % (user, line, reply))
        return reply

    def refused_commands(self, user):
        return int(dict(kv.split("=") for kv in self.control(user, "stats").split()[1:])["refused"])

    def met(self, channel):
        """How often a forward connect or lookup of the channel has been
        tried so far (a local forward host's tries show as SYNs dropped)."""
        if channel in LOCAL_FORWARD:
            return listen_overflows()
        return self.resolver.asked[channel]


def other(user):
    return "bob" if user == "alice" else "alice"


def fail_commands(ctx, f):
    f.refused = ctx.refused_commands(f.side)
    ctx.control(f.side, "fail %d" % f.amount)


def commands_failed(ctx, f):
    """Waits until the program has sent the commands that fail (it sends
    them all the time while data moves); then clears the rest."""
    wait_for(lambda: ctx.refused_commands(f.side) >= f.refused + f.amount, 30)
    ctx.control(f.side, "fail 0")


def silence(ctx, f):
    if f.channel in LOCAL_FORWARD:
        ctx.hosts[f.channel].silence()
    else:
        ctx.resolver.answer(f.channel, SILENT)


def answer(ctx, f):
    if f.channel in LOCAL_FORWARD:
        ctx.hosts[f.channel].answer()
    else:
        ctx.resolver.answer(f.channel)


class FaultKind:
    def __init__(self, name, scope, resets, hold, back, begin, end, amount=None,
                 named_only=False, after_met=0.0, side=None, lingers=None):
        self.name, self.scope, self.resets, self.hold, self.back = name, scope, resets, hold, back
        self.begin, self.end, self.amount = begin, end, amount
        self.named_only = named_only    # only forward hosts given by name
        self.after_met = after_met      # held this long after a connection met it
        self.side = side                # the side it always acts on
        # How long it still acts after its end (a lookup asked just before).
        self.lingers = lingers or (lambda f: 0.0)

    def channels(self, resolver):
        if self.scope == TUNNEL:
            return list(SOAK.channels)
        return [c for c in SOAK.channels if (resolver is not None and c not in LOCAL_FORWARD)
                or (c in LOCAL_FORWARD and not self.named_only)]


# name, reach, may a touched connection end with a reset, seconds held,
# bound after its end, how it begins and ends.
FAULT_KINDS = (
    FaultKind("link-cut", TUNNEL, True, (1.0, 6.0), LINK_BACK_LIMIT,
              lambda c, f: c.control(f.side, "cut " + other(f.side)),
              lambda c, f: c.control(f.side, "restore " + other(f.side))),
    FaultKind("offline", TUNNEL, True, (1.0, 6.0), LINK_BACK_LIMIT,
              lambda c, f: c.control(f.side, "offline"),
              lambda c, f: c.control(f.side, "online")),
    FaultKind("failed-command", TUNNEL, True, None, FAIL_BACK_LIMIT, fail_commands, commands_failed,
              amount=lambda rng: rng.choice((1, 1, 2))),
    FaultKind("delayed-sending", TUNNEL, False, (3.0, 10.0), DELAY_BACK_LIMIT,
              lambda c, f: c.control(f.side, "delay-sending %d" % f.amount),
              lambda c, f: c.control(f.side, "delay-sending 0"),
              amount=lambda rng: rng.randint(200, 1000)),
    FaultKind("server-killed", TUNNEL, True, (0.5, 3.0), LINK_BACK_LIMIT,
              lambda c, f: c.world.hosts["bob"].stop(e2e.signal.SIGKILL),
              lambda c, f: c.world.start_host("bob"), side="bob"),
    # The client's listeners are gone while it is down: its clients are
    # refused and connect again.
    FaultKind("client-killed", TUNNEL, True, (0.5, 3.0), LINK_BACK_LIMIT,
              lambda c, f: c.world.hosts["alice"].stop(e2e.signal.SIGKILL),
              lambda c, f: c.world.start_host("alice"), side="alice"),
    FaultKind("forward-refuses", CHANNEL, True, (2.0, 8.0), 2.0,
              lambda c, f: c.resolver.answer(f.channel, REFUSING),
              lambda c, f: c.resolver.answer(f.channel), named_only=True, after_met=1.0),
    FaultKind("forward-silent", CHANNEL, True, (2.0, 6.0), 2.0, silence, answer,
              after_met=SYN_GIVE_UP + 1.0),
    FaultKind("slow-lookup", CHANNEL, True, (2.0, 8.0), 2.0,
              lambda c, f: c.resolver.answer(f.channel, delay=f.amount),
              lambda c, f: c.resolver.answer(f.channel),
              amount=lambda rng: round(rng.uniform(2.0, 12.0), 1), named_only=True, after_met=LOOKUP_GIVE_UP,
              lingers=lambda f: min(f.amount, LOOKUP_GIVE_UP)),
)


def tunnel_up(world):
    try:
        return (len(world.streams("alice")) >= 5 and len(world.streams("bob")) >= 5
                and all(("0100007F:%04X" % p) in e2e.listening_sockets() for p in e2e.CLIENT_PORTS))
    except (OSError, AssertionError):
        return False


def wait_tunnel_up(world, until, steady=2.0):
    """True once the tunnel has been up for `steady` seconds on end."""
    since = None
    while now() < until:
        if not tunnel_up(world):
            since = None
        elif since is None:
            since = now()
        elif now() - since >= steady:
            return True
        time.sleep(TICK)
    return False


def fault_round(rng, resolver):
    """Each kind once, in an order drawn from rng: the faults of one channel
    and the others (the tunnel's take up to a minute to recover) by turns."""
    groups = [[k for k in FAULT_KINDS if k.scope == CHANNEL and k.channels(resolver)],
              [k for k in FAULT_KINDS if k.scope == TUNNEL]]
    for g in groups:
        rng.shuffle(g)
    out = []
    while any(groups):
        for g in groups:
            if g:
                out.append(g.pop())
    return out


def draw_faults(ctx):
    """One fault after another while the soak runs, each kind once per
    round; the order, sides, channels and durations drawn from the seed.
    A forward host's fault lasts until a connection has met it."""
    rng = random.Random("%d:faults" % SOAK.seed)
    bag = []
    sleep_until(now() + rng.uniform(*FAULT_GAP), SOAK.stop_at)
    while now() < SOAK.stop_at:
        if not bag:
            bag = fault_round(rng, ctx.resolver)[::-1]
        kind = bag.pop()
        f = Fault(kind, rng, kind.channels(ctx.resolver))
        f.t_start = now()
        with SOAK.lock:
            SOAK.faults.append(f)
        log("SOAK FAULT begins: %s" % f)
        try:
            met = ctx.met(f.channel) if kind.scope == CHANNEL else 0
            kind.begin(ctx, f)
            sleep_until(now() + f.hold, now() + f.hold)
            if kind.scope == CHANNEL:
                if wait_for(lambda: ctx.met(f.channel) > met, FORWARD_HIT_WAIT):
                    sleep_until(now() + kind.after_met, now() + kind.after_met)
                else:
                    log("SOAK FAULT met no connection: %s" % f)
            kind.end(ctx, f)
        except Exception as ex:           # a fault of the soak itself
            SOAK.fail("deadline", "fault", f, "drawing the fault: %r" % ex)
        f.t_end = now()
        if kind.scope == TUNNEL:
            if not wait_tunnel_up(ctx.world, f.back_by()):
                SOAK.fail("back", "tunnel", "-", "the tunnel was not up again %.0f s after the fault ended"
                          % (now() - f.t_end), faults=[f])
            f.t_over = now() + 1.0
        else:
            f.t_over = f.back_by()
        log("SOAK FAULT ends: %s" % f)
        SOAK.count("fault " + kind.name)
        sleep_until(now() + rng.uniform(*FAULT_GAP), SOAK.stop_at)


# ----------------------------------------------------------------- the run

def summary(seconds):
    log("SOAK SUMMARY seed=%d duration=%.0fs ran=%.0fs connections=%d bytes-read=%d limits-scale=%.1f"
        % (SOAK.seed, SOAK.duration, seconds, SOAK.connections, SOAK.bytes, SOAK.scale))
    for key in sorted(SOAK.behaviours):
        log("  behaviour %-28s %d" % (key, SOAK.behaviours[key]))
    for f in SOAK.faults:
        log("  fault %s" % f)
    per = Counter(f[0] for f in SOAK.failures)
    touched = Counter(f[0] for f in SOAK.failures if f[4])
    for inv in INVARIANTS:
        log("  failures %-12s %d (%d on connections a fault touched)" % (inv, per[inv], touched[inv]))
    by_kind = Counter((kind, f[0]) for f in SOAK.failures for kind in sorted({x.kind.name for x in f[4]}))
    for (kind, inv), n in sorted(by_kind.items()):
        log("  failures touched by %-16s %-10s %d" % (kind, inv, n))
    log("FIGURE soak seed=%d connections=%d failures=%d faults=%d seconds=%.0f"
        % (SOAK.seed, SOAK.connections, len(SOAK.failures), len(SOAK.faults), seconds))


def case_soak(world):
    e2e.cap_tcp_buffers(SOAK.buffers)
    resolver = None
    held = []
    if SOAK.faults_on and os.environ.get("ZORVANE_E2E_NETNS") == "1":
        # Forward hosts by name, answered by the soak's own name server.
        private_resolver(world.root)
        resolver = Resolver()
        held = silent_hosts(sorted(set(SOAK.channels) | {FTP_CHANNEL}))
        for channel in range(5):
            world.server_ini["SERVER"]["FOWERDHOST%d" % (channel + 1)] = \
                LOCAL_FORWARD.get(channel, forward_name(channel))
    elif SOAK.faults_on:
        log("no network namespace of our own: no faults of the forward hosts")
    for channel, (_, forward) in GENERAL.items():
        if resolver is None:
            world.server_ini["SERVER"]["FOWERDHOST%d" % (channel + 1)] = "127.0.0.1"
        world.server_ini["SERVER"]["FOWERDPORT%d" % (channel + 1)] = forward
    world.write_ini("bob", world.server_ini)
    if SOAK.faults_on:
        SOAK.slack = FAULT_SLACK
    root = os.path.join(world.root, "ftp-root")
    os.makedirs(root)
    FILES.update(ftp_files(root))
    ftp_server = e2e.FtpServer(root)
    hosts = {c: ForwardHost(c, GENERAL[c][1]) for c in GENERAL if c in SOAK.channels}
    try:
        world.up()
        if faults.sanitized(world.hosts["alice"]):
            SOAK.scale = 2.5
        log("SOAK seed=%d duration=%.0fs channels=%s faults=%s (replay: --seed %d) at %s"
            % (SOAK.seed, SOAK.duration, ",".join(map(str, SOAK.channels)),
               "off" if not SOAK.faults_on else "messenger and forward hosts" if resolver else "messenger",
               SOAK.seed, time.strftime("%H:%M:%S")))
        threading.Thread(target=monitor, daemon=True).start()
        t0 = now()
        SOAK.stop_at = t0 + SOAK.duration
        threads = [threading.Thread(target=general_channel, args=(c, hosts[c]), daemon=True) for c in hosts]
        if FTP_CHANNEL in SOAK.channels:
            threads.append(threading.Thread(target=ftp_channel, args=(root,), daemon=True))
        if SOAK.faults_on:
            threads.append(threading.Thread(target=draw_faults, args=(Faulted(world, resolver, hosts),),
                                            daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(1.0, SOAK.stop_at + SOAK.limit(900) + SOAK.slack - now()))
        stuck = sum(t.is_alive() for t in threads)
        if stuck:
            SOAK.fail("deadline", "soak", "-", "%d channel loops did not end" % stuck)
        if resolver is not None:
            log("SOAK name lookups of the forward hosts: %d" % resolver.lookups)
        summary(now() - t0)
        assert not SOAK.failures, "%d failures (seed %d)" % (len(SOAK.failures), SOAK.seed)
    finally:
        ftp_server.close()
        for h in hosts.values():
            h.ls.close()
        for sock in held:
            sock.close()
        if SOAK.trace_dir:
            keep_traces(world, SOAK.trace_dir)


def keep_traces(world, directory):
    """Every line each process printed (and the programs' event logs), one
    file per process started."""
    os.makedirs(directory, exist_ok=True)
    for n, proc in enumerate(world.procs):
        with proc.cond:
            lines = list(proc.lines)
        with open(os.path.join(directory, "%02d-%s.log" % (n, proc.name)), "w") as f:
            f.write("\n".join(lines) + "\n")
    log("traces kept in %s" % directory)


TCP_LAST_ACK = 9


class _PolledInShutdown(socket.socket):
    """A socket whose shutdown lets the monitor poll its end as soon as the
    FIN is acked, before the sender thread runs again."""
    end = None

    def shutdown(self, how):
        super().shutdown(how)
        limit = now() + 2.0
        while tcp_state(self) == TCP_LAST_ACK and now() < limit:
            time.sleep(0.001)
        self.end.poll()


def _loopback_pair(cls=socket.socket):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ours = cls(socket.AF_INET, socket.SOCK_STREAM)
    ours.connect(ls.getsockname())
    peer, _ = ls.accept()
    ls.close()
    for sock in (ours, peer):
        sock.settimeout(TICK)
    return ours, peer


def end_reading(peer_ending):
    """Plain loopback sockets, no program: the peer sends and ends with
    peer_ending (fin or reset) while reading all we send; our end reads to
    its peer's end, then sends and shuts down. Returns whether the soak
    took our end's end for a reset."""
    ours, peer = _loopback_pair(_PolledInShutdown)
    end = End("client", ours)
    ours.end = end
    down, up = b"d" * 1500, b"u" * 20000
    end.expected = down
    deadline = now() + 10
    peer.sendall(down)
    if peer_ending == "reset":
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
    else:
        peer.shutdown(socket.SHUT_WR)
    got = []

    def drain():
        while peer_ending == "fin" and now() < deadline:
            try:
                chunk = peer.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            got.append(chunk)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    read_stream(end, FAST, deadline)
    end.poll()
    send_stream(end, up, deadline, threading.Event(), shutdown=True)
    reader.join(2)
    end.close()
    peer.close()
    if peer_ending == "fin":
        assert b"".join(got) == up, "the peer read %d of %d bytes" % (len(b"".join(got)), len(up))
    with SOAK.lock:
        SOAK.ends.discard(end)
    return end.reset_seen()


def case_soak_ends(world):
    """The soak's own reading of an end: a FIN acked within our shutdown is
    no reset; a reset is."""
    del world
    global SOAK
    if SOAK is None:
        SOAK = Soak(DEFAULT_SEED, 0, [])
    wrong = []
    for peer_ending, want_reset in (("fin", False), ("reset", True)):
        for _ in range(20):
            seen = end_reading(peer_ending)
            if seen != want_reset:
                wrong.append("peer %s: taken for %s" % (peer_ending, "a reset" if seen else "a clean end"))
                break
    assert not wrong, "; ".join(wrong)


CASES = {"soak": case_soak, "soak_ends": case_soak_ends}


def configure(ap):
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED, help="seed of the plans (default %d)" % DEFAULT_SEED)
    ap.add_argument("--duration", type=float, default=DEFAULT_DURATION,
                    help="seconds during which new connections start (default %.0f)" % DEFAULT_DURATION)
    ap.add_argument("--channels", default="0,1,2,3,4", help="channels to use (0 is FTP)")
    ap.add_argument("--buffers", type=int, default=65536, help="cap of the TCP buffers in bytes (default 65536)")
    ap.add_argument("--trace-dir", help="keep every process's trace and event log there")
    ap.add_argument("--no-faults", action="store_true",
                    help="no faults of the messenger or the forward hosts, only the ends' behaviours")

    def apply(args):
        global SOAK
        SOAK = Soak(args.seed, args.duration, [int(c) for c in args.channels.split(",")])
        SOAK.buffers = args.buffers
        SOAK.faults_on = not args.no_faults
        SOAK.trace_dir = args.trace_dir and os.path.abspath(args.trace_dir)
    return apply


if __name__ == "__main__":
    if not any(a in CASES for a in sys.argv[1:]):
        sys.argv.append("soak")
    sys.exit(e2e.main(CASES, configure))
