"""Reads of vask addresses end to end: a test front end on the loopback, found through a vask
home written for the module's own vask client."""

import os
import struct
import subprocess

import pytest

import pykavro

FEC_START_SECONDS = 10
INT32 = 515 - 512


def hex_text(text):
    return text.encode().hex() if text else "-"


class FrontEnd:
    """A running vask_test_fec and its answer table."""

    def __init__(self, process):
        self.process = process

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        assert reply == "ok", reply

    def answer(self, prop, fmt, elements, data):
        self.command(f"set - {hex_text(prop)} {fmt} {elements} 0 {data.hex()} - 0 0 0")


def write_home(home, offset):
    """The vask home that leads the client to the front end: server SRV of context CTX."""
    os.makedirs(os.path.join(home, "cache"), exist_ok=True)
    with open(os.path.join(home, "eqpdbase.csv"), "w", encoding="ascii") as eqp:
        eqp.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\nSRV,TESTFEC,TSTEQM,CTX,\n")
    with open(os.path.join(home, "fecaddr.csv"), "w", encoding="ascii") as fec:
        fec.write(f"FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\nTESTFEC,127.0.0.1,{offset},7\n")


@pytest.fixture(scope="module")
def front_end():
    program = os.environ.get("VASK_TEST_FEC")
    home = os.environ.get("VASK_HOME")
    if not program or not home:
        pytest.fail("VASK_TEST_FEC and VASK_HOME must be set (run through ctest)")
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline().split()
        assert len(first) == 2 and first[0] == "offset", first
        write_home(home, int(first[1]))
        yield FrontEnd(process)
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=FEC_START_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_reads_an_int(front_end):
    front_end.answer("COUNTER", INT32, 1, struct.pack("<i", 42))
    result = pykavro.read("vask:/CTX/SRV/DEV/COUNTER")
    assert result["data"] == 42

