#!/usr/bin/python3
"""Whole-system runs of the program's end by a signal: SIGTERM (systemd, a
session's end), SIGHUP (a terminal gone) and SIGINT end the client
application in order, with its streams disconnected first, as the session's
end and the tray's exit do; and a large settings file written while SIGTERM
comes leaves no temporary file. The world is the one of zorvane_e2e.py.

usage: zorvane_signals.py --host PATH-OF-zorvanefortcp --sim PATH CASE
       zorvane_signals.py --list
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorvane_e2e as e2e  # noqa: E402
from zorvane_e2e import log, log_line  # noqa: E402

CLOSING_LOG = ":EV:END ZorvaneForTcp -log close-"
DISCONNECT_TRACE = " DISCONNECT "
INI = "ZorvaneForTcp.ini"


def wait_exit(proc, timeout=30):
    try:
        return proc.p.wait(timeout)
    except Exception:
        raise AssertionError("%s still runs %d s after the signal" % (proc.name, timeout))


def ends_in_order(world, number):
    world.up()
    alice = world.hosts["alice"]
    before = len(alice.lines)
    assert len(world.streams("bob")) == 5
    log("sending %s to the client application" % signal.Signals(number).name)
    alice.p.send_signal(number)
    code = wait_exit(alice)
    alice.watcher.join(5)
    lines = alice.lines[before:]
    disconnects = [i for i, line in enumerate(lines) if DISCONNECT_TRACE in line and line.startswith("<-")]
    closing = [i for i, line in enumerate(lines) if line.startswith(e2e.EVENTLOG) and CLOSING_LOG in line]
    assert disconnects, "no stream disconnected before the end"
    assert closing, "no closing line in the event log"
    assert max(disconnects) < closing[0], "the streams go before the event log closes"
    assert code == 0, "exit status %s" % code
    deadline = time.monotonic() + 20
    while world.streams("bob") and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not world.streams("bob"), "the peer still lists %s" % world.streams("bob")
    log("ended in order: %d disconnects, then the closing line; the peer's streams gone" % len(disconnects))


def case_sigterm(world):
    ends_in_order(world, signal.SIGTERM)


def case_sighup(world):
    ends_in_order(world, signal.SIGHUP)


def case_sigint(world):
    ends_in_order(world, signal.SIGINT)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(INI) and n != INI)


def case_sigterm_large_ini(world):
    """Four starts with a 4 MB settings file, each ended by SIGTERM while the
    streams come up (every event-log line rewrites the file): no temporary
    file is left, the file stays whole; one planted as a crash's is gone
    after the next start."""
    pad = "x" * (4 << 20)
    sections = {"SYSTEM": {"APPMODE": 1}, "CLIENT": {"AUTOCONNECT": 1, "AUTOCONNECTUSER": "bob"},
                "PAD": {"V": pad}}
    world.write_ini("alice", sections)
    directory = world.prog["alice"]
    crash = os.path.join(directory, INI + ".writing-Crash1")
    with open(crash, "w") as f:
        f.write("[SYSTEM]\r\nAPP")
    world.start_sim("bob")
    world.start_sim("alice")
    world.start_host("bob")
    for round_ in range(4):
        alice = world.start_host("alice")
        if round_ == 0:
            assert not os.path.exists(crash), "a crash's temporary file is still there after the start"
        delay = 0.3 + 0.4 * round_
        time.sleep(delay)
        alice.p.send_signal(signal.SIGTERM)
        code = wait_exit(alice, 60)
        alice.watcher.join(5)
        left = leftovers(directory)
        assert not left, "round %d: left behind %s" % (round_, left)
        assert code == 0, "round %d: exit status %s" % (round_, code)
        assert alice.has(CLOSING_LOG), "round %d: no closing line" % round_
        with open(os.path.join(directory, INI), "rb") as f:
            text = f.read()
        assert pad.encode() in text and b"[SYSTEM]" in text, "round %d: the settings file is not whole" % round_
        world.procs.remove(alice)
        log("round %d: SIGTERM %.1f s after the start, nothing left behind" % (round_, delay))


CASES = {
    "sigterm": case_sigterm,
    "sighup": case_sighup,
    "sigint": case_sigint,
    "sigterm_large_ini": case_sigterm_large_ini,
}

if __name__ == "__main__":
    sys.exit(e2e.main(CASES))
