"""Reads and writes of vask addresses end to end against the engine test server on the
loopback, found through a vask home written for the module's own vask client."""

import os
import struct

import pytest

import pykavro
import vask_front_end

DOUBLE = 512
FLOAT = 517
NAME64 = 548


ENGINE_PROPERTIES = (
    "ECHO:1:515:3:the value written last",
    "POWER:1:512:1:beam power",
    "TRACE:4:517:1:a trace",
    "TITLE:1:548:1:beam title",
    "SETPOINT:1:512:3:set point",
)


@pytest.fixture(scope="module")
def engine():
    server_program = os.environ.get("VASK_TEST_SERVER")
    home = os.environ.get("VASK_HOME")
    if not server_program or not home:
        pytest.fail("VASK_TEST_SERVER and VASK_HOME must be set (run through ctest)")
    server = vask_front_end.start_engine(server_program, home, ENGINE_PROPERTIES)
    assert server is not None, "the engine test server did not start"
    try:
        yield server
    finally:
        server.stop()


def test_reads_an_int(engine):
    assert pykavro.read("vask:/CTX/ENG/DEV1/ECHO")["data"] == 4711


def test_reads_a_float_array_known_from_its_record(engine):
    engine.values("TRACE", FLOAT, struct.pack("<4f", 1.5, 2.5, 3.5, 4.5))
    result = pykavro.read("vask:/CTX/ENG/DEV0/TRACE")
    assert list(result["data"]) == [1.5, 2.5, 3.5, 4.5]


def test_reads_a_name64_text(engine):
    engine.values("TITLE", NAME64, b"beam dump".ljust(64, b"\0"))
    assert pykavro.read("vask:/CTX/ENG/DEV0/TITLE")["data"] == "beam dump"


def test_a_written_double_is_read_back(engine):
    engine.values("SETPOINT", DOUBLE, struct.pack("<d", 1.0))
    assert pykavro.read("vask:/CTX/ENG/DEV0/SETPOINT")["data"] == 1.0
    pykavro.write("vask:/CTX/ENG/DEV0/SETPOINT", 2.75)
    assert pykavro.read("vask:/CTX/ENG/DEV0/SETPOINT")["data"] == 2.75


def test_names_lists_properties_with_their_descriptions(engine):
    # The server lists in the order of its registry.
    assert sorted(pykavro.names("vask:/CTX/ENG/DEV/*")) == [
        "ECHO the value written last",
        "POWER beam power",
        "SETPOINT set point",
        "TITLE beam title",
        "TRACE a trace",
    ]
