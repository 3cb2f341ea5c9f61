"""The demo's vask steps (demo/vask_tour.py) against the demo's server (vask_demo_server), a
program of its own with a home of its own, found through the vask home of the module's client."""

import os
import subprocess
import sys
import time

import pytest

import pykavro
import vask_front_end

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "demo"))
import vask_tour  # noqa: E402

DEVICE = "vask:/DEMO/DEMOSRV/DEVICE"


@pytest.fixture(scope="module")
def demo_server(tmp_path_factory):
    program = os.environ.get("VASK_DEMO_SERVER")
    home = os.environ.get("VASK_HOME")
    if not program or not home:
        pytest.fail("VASK_DEMO_SERVER and VASK_HOME must be set (run through ctest)")
    root = tmp_path_factory.mktemp("demo")
    environment = dict(os.environ)
    for name in ("fec", "vask", "cache"):
        (root / name).mkdir()
    environment.update(FEC_HOME=f"{root / 'fec'}/", FEC_LOG=f"{root / 'fec'}/", VASK_HOME=f"{root / 'vask'}/",
                       VASK_CACHE=str(root / "cache"))
    process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, env=environment)
    try:
        first = process.stdout.readline().split()
        assert len(first) == 2 and first[0] == "offset", f"the demo server did not start: {first}"
        with open(os.path.join(home, "eqpdbase.csv"), "w", encoding="ascii") as eqp:
            eqp.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\nDEMOSRV,DEMOFEC,DEMEQM,DEMO,\n")
        with open(os.path.join(home, "fecaddr.csv"), "w", encoding="ascii") as fec:
            fec.write(f"FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nDEMOFEC,127.0.0.1,{first[1]},7,MODERN\n")
        yield root / "fec"
    finally:
        process.terminate()
        try:
            process.wait(timeout=vask_front_end.START_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_reads_each_kind_of_value(demo_server):
    values = vask_tour.read_values(DEVICE)
    assert values["COUNTER"] >= 0
    assert isinstance(values["SETPOINT"], float)
    assert len(values["WAVE"]) == 16
    assert values["WAVE"][4] == pytest.approx(values["SETPOINT"])  # the sine's peak
    assert values["TEXT"] == "a vask server of this library"


def test_a_written_setpoint_is_read_back(demo_server):
    assert vask_tour.write_setpoint(DEVICE, 42.5) == 42.5
    assert vask_tour.write_setpoint(DEVICE, -3.25) == -3.25


def test_a_read_only_property_refuses_a_write(demo_server):
    with pytest.raises(pykavro.KavroException):
        pykavro.write(f"{DEVICE}/COUNTER", 5)


def test_the_listing_names_the_modules_properties(demo_server):
    assert sorted(vask_tour.list_properties(DEVICE)) == [
        "COUNTER rises every 100 ms",
        "SETPOINT a set value with a high alarm limit",
        "TEXT a text",
        "WAVE a sine scaled by the setpoint",
    ]


def test_the_counter_rises(demo_server):
    first, second = vask_tour.counter_twice(DEVICE)
    assert second > first


def test_the_configuration_lies_in_the_server_home(demo_server):
    for name in ("fecid.csv", "almwatch.csv", "history.csv"):
        assert (demo_server / name).is_file(), name


def test_the_counter_is_archived_every_100_ms(demo_server):
    # The long-term file of history record 1: a 16-byte point header and the INT32 a point.
    def points():
        return sum(path.stat().st_size for path in (demo_server / "HISTORY").glob("ta*.1")) // 20

    before = points()
    time.sleep(1.0)
    assert points() - before >= 5


def test_a_setpoint_above_the_limit_raises_an_alarm(demo_server):
    vask_tour.write_setpoint(DEVICE, 20.0)
    assert vask_tour.read(DEVICE, "NALARMS")[0] == 0
    count, _, severity = vask_tour.alarms_after_limit(DEVICE)[:3]
    assert count == 1
    assert severity == 8  # the watch row's


def test_the_tour_runs_to_its_end(demo_server, capsys):
    vask_tour.tour(DEVICE)
    shown = capsys.readouterr().out
    assert "TEXT     'a vask server of this library'" in shown
    assert "then read: 42.5" in shown
    assert "== 6. The server keeps a history" in shown
