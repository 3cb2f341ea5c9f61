"""Reads of vask addresses end to end: the engine test server where it answers, and a test
front end for the values its module does not keep, both on the loopback and found through a
vask home written for the module's own vask client."""

import os
import struct

import pytest

import pykavro
import vask_front_end

DOUBLE = 512 - 512
FLOAT = 517 - 512
NAME64 = 548 - 512


ENGINE_PROPERTIES = ("ECHO:1:515:3:the value written last", "POWER:1:512:1:beam power", "TRACE:100:517:1:a trace")


@pytest.fixture(scope="module")
def servers():
    fec_program = os.environ.get("VASK_TEST_FEC")
    server_program = os.environ.get("VASK_TEST_SERVER")
    home = os.environ.get("VASK_HOME")
    if not fec_program or not server_program or not home:
        pytest.fail("VASK_TEST_FEC, VASK_TEST_SERVER and VASK_HOME must be set (run through ctest)")
    fec, engine = vask_front_end.start(fec_program, server_program, home, ENGINE_PROPERTIES)
    try:
        assert fec is not None, "the test front end did not start"
        assert engine is not None, "the engine test server did not start"
        yield fec, engine
    finally:
        for peer in (fec, engine):
            if peer is not None:
                peer.stop()


@pytest.fixture
def front_end(servers):
    return servers[0]


def test_reads_an_int(servers):
    assert pykavro.read("vask:/CTX/ENG/DEV1/ECHO")["data"] == 4711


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


def test_names_lists_properties_with_their_descriptions(servers):
    # The server lists in the order of its registry.
    assert sorted(pykavro.names("vask:/CTX/ENG/DEV/*")) == [
        "ECHO the value written last",
        "POWER beam power",
        "TRACE a trace",
    ]
