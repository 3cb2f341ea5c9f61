"""Reads of vask addresses end to end: a test front end on the loopback, found through a vask
home written for the module's own vask client."""

import os
import struct

import pytest

import pykavro
import vask_front_end

INT32 = 515 - 512
DOUBLE = 512 - 512
FLOAT = 517 - 512
NAME64 = 548 - 512


@pytest.fixture(scope="module")
def front_end():
    program = os.environ.get("VASK_TEST_FEC")
    home = os.environ.get("VASK_HOME")
    if not program or not home:
        pytest.fail("VASK_TEST_FEC and VASK_HOME must be set (run through ctest)")
    fec = vask_front_end.start(program, home)
    assert fec is not None, "the test front end did not start"
    try:
        yield fec
    finally:
        fec.stop()


def test_reads_an_int(front_end):
    front_end.answer("COUNTER", INT32, 1, struct.pack("<i", 42))
    result = pykavro.read("vask:/CTX/SRV/DEV/COUNTER")
    assert result["data"] == 42


def test_reads_a_float_array_known_from_its_record(front_end):
    front_end.properties(("TRACE", "a trace", 517, 4, 10.0, "mm"), ("TITLE", "beam title", 548, 1))
    front_end.answer("TRACE", FLOAT, 4, struct.pack("<4f", 1.5, 2.5, 3.5, 4.5))
    result = pykavro.read("vask:/CTX/SRV/DEV/TRACE")
    assert list(result["data"]) == [1.5, 2.5, 3.5, 4.5]


def test_reads_a_name64_text(front_end):
    front_end.answer("TITLE", NAME64, 1, b"beam dump".ljust(64, b"\0"))
    assert pykavro.read("vask:/CTX/SRV/DEV/TITLE")["data"] == "beam dump"


def test_a_written_double_is_read_back(front_end):
    front_end.command("keep 1")
    try:
        front_end.answer("SETPOINT", DOUBLE, 1, struct.pack("<d", 1.0))
        assert pykavro.read("vask:/CTX/SRV/DEV/SETPOINT")["data"] == 1.0
        pykavro.write("vask:/CTX/SRV/DEV/SETPOINT", 2.75)
        assert pykavro.read("vask:/CTX/SRV/DEV/SETPOINT")["data"] == 2.75
    finally:
        front_end.command("keep 0")


def test_names_lists_properties_with_their_descriptions(front_end):
    front_end.properties(("POWER", "beam power", 512, 1), ("TRACE", "a trace", 517, 100))
    assert pykavro.names("vask:/CTX/SRV/DEV/*") == ["POWER beam power", "TRACE a trace"]
