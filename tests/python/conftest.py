"""Fixtures of the pykavro tests: a private ZeroMQ peer per test and its request log."""

import json
import os
import select
import subprocess

import pytest

PEER_START_SECONDS = 10
PEER_LIFETIME_SECONDS = "120"


class Peer:
    """A running kavro_rep_peer: its port, its address prefix and the requests it logged."""

    def __init__(self, process, port, log_path):
        self.process = process
        self.port = port
        self.log_path = log_path

    def address(self, prop, device="TEST/PEER/LOC"):
        return f"kavrozmq://127.0.0.1:{self.port}/{device}/{prop}"

    def requests(self, op=None):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            entries = [json.loads(line) for line in log if line.strip()]
        return [e for e in entries if op is None or e["op"] == op]

    def sets(self):
        return self.requests("set")


def start_peer(log_path):
    program = os.environ.get("KAVRO_REP_PEER")
    if not program:
        pytest.fail("KAVRO_REP_PEER must name the kavro_rep_peer program")
    process = subprocess.Popen(
        [program, "--log", str(log_path), "--lifetime", PEER_LIFETIME_SECONDS],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], PEER_START_SECONDS)
    line = process.stdout.readline() if ready else ""
    if not line.strip().isdigit():
        stop_peer(process)
        pytest.fail("kavro_rep_peer did not report its port")
    return Peer(process, int(line), log_path)


def stop_peer(process):
    """Closing its standard input ends the peer; a signal is the fallback."""
    process.stdin.close()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()


@pytest.fixture
def peer(tmp_path):
    running = start_peer(tmp_path / "requests.jsonl")
    yield running
    stop_peer(running.process)


@pytest.fixture(scope="session")
def pykavro():
    import pykavro as module
    return module
