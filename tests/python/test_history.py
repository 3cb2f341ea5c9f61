"""History reads over RPC: read(address, parameters=(start, end, a, b)) of a time-stamped
array gathers the range page by page from the RPC test server, found through records this
file writes in the name-service test directory.

The server's HISTORY property holds 20 A_TS_DOUBLE elements; element k lies at
1700000000 + 10 k seconds and (37 k mod 1000) milliseconds, with value 0.5 k - 2 and status
3277 k. It answers with the newest 4 elements whose seconds lie in [start, end).
"""

import os
import subprocess
import sys

import pytest

DIRECTORY_URI = "ldap://127.0.0.1:389"
DIRECTORY_HOST = "127.0.0.1"
RECORDS_PASSWORD = "kavro-test-records"   # root password of the test directory (tests/ldap)
LDAP_TOOL_SECONDS = 10

FACILITY = "HISTFAC"
DEVICE = "HISTDEV"
ADDRESS = f"{FACILITY}/{DEVICE}/LOC/HISTORY"

BEGIN = 1700000000
LENGTH = 20
REPLY_TIMESTAMP = 1700000000.25


def element(k):
    return [BEGIN + 10 * k + (37 * k % 1000) / 1000.0, 0.5 * k - 2.0, 3277 * k]


def elements(first, last):
    return [element(k) for k in range(first, last + 1)]


def required_environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} must be set (ctest sets it; see tests/python/CMakeLists.txt)")
    return value


class Directory:
    """The test directory, written as its root entry with the ldap-utils tools."""

    def __init__(self, base_dn):
        self.base_dn = base_dn
        self.credentials = ["-x", "-H", DIRECTORY_URI, "-D", f"cn=admin,{base_dn}",
                            "-w", RECORDS_PASSWORD]

    def facility_dn(self, facility):
        return f"facility={facility},{self.base_dn}"

    def run(self, tool, *arguments, ldif=None):
        return subprocess.run([tool, *self.credentials, *arguments], input=ldif, text=True,
                              capture_output=True, timeout=LDAP_TOOL_SECONDS)

    def add(self, ldif):
        done = self.run("ldapadd", ldif=ldif)
        assert done.returncode == 0, f"ldapadd failed: {done.stderr}"

    def remove_facility(self, facility, missing_ok):
        done = self.run("ldapdelete", "-r", self.facility_dn(facility))
        no_such_object = 32
        if missing_ok and done.returncode == no_such_object:
            return
        assert done.returncode == 0, f"ldapdelete failed: {done.stderr}"


def device_records(directory, program):
    facility_dn = directory.facility_dn(FACILITY)
    return (f"dn: {facility_dn}\n"
            "objectClass: ensEntry\n"
            f"facility: {FACILITY}\n"
            "\n"
            f"dn: device={DEVICE},{facility_dn}\n"
            "objectClass: ensEntry\n"
            f"facility: {FACILITY}\n"
            f"device: {DEVICE}\n"
            "server: HISTSRV\n"
            "host: 127.0.0.1\n"
            "protocol: 1\n"
            f"lib-prog: {program}\n"
            "server-mask: 2\n"
            "status: 0\n")


@pytest.fixture(scope="module")
def history_device():
    """The device's records in the directory for the module's tests, removed afterwards."""
    directory = Directory(required_environment("KAVRO_ENS_BASE_DN"))
    program = int(required_environment("KAVRO_TEST_RPC_PROGRAM"))
    directory.remove_facility(FACILITY, missing_ok=True)   # left by an interrupted run
    directory.add(device_records(directory, program))
    yield ADDRESS
    directory.remove_facility(FACILITY, missing_ok=False)


@pytest.fixture(scope="module")
def kavro():
    """The module with the test directory as its name service: the client reads ENSHOST
    once, when the module is loaded."""
    if "pykavro" in sys.modules and os.environ.get("ENSHOST") != DIRECTORY_HOST:
        pytest.fail("pykavro was loaded before ENSHOST named the test directory; "
                    "run this file in a process of its own")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ENSHOST", DIRECTORY_HOST)
        import pykavro as module
        yield module


HISTORY_CASES = [
    # The whole history: five full pages, then an empty one.
    ((BEGIN - 100000, BEGIN + 100000, 0, 0), elements(0, LENGTH - 1)),
    # Inside the history over three pages, the last one short.
    ((BEGIN + 35, BEGIN + 145, 0, 0), elements(4, 14)),
    # Times given as floats are truncated toward zero.
    ((BEGIN + 35.9, BEGIN + 145.5, 0, 0), elements(4, 14)),
    # Inside one page, starting on an element's second: that page reaches the start.
    ((BEGIN + 50, BEGIN + 75, 0, 0), elements(5, 7)),
    # The newest elements only: the first page already holds them all.
    ((BEGIN + 175, BEGIN + 100000, 0, 0), elements(18, 19)),
    # No element in the range.
    ((BEGIN + 201, BEGIN + 300, 0, 0), []),
]


@pytest.mark.parametrize("parameters, expected", HISTORY_CASES,
                         ids=["whole", "several-pages", "float-times", "one-page", "newest", "empty"])
def test_history_read_gives_the_range_in_ascending_time(kavro, history_device, parameters, expected):
    result = kavro.read(history_device, parameters=parameters)
    assert result["data"] == expected
    assert result["type"] == "A_TS_DOUBLE"
    assert result["timestamp"] == pytest.approx(REPLY_TIMESTAMP, abs=1e-6)
    assert result["miscellaneous"] == {}


def test_history_elements_are_time_value_status_lists(kavro, history_device):
    data = kavro.read(history_device, parameters=(BEGIN + 180, BEGIN + 195, 0, 0))["data"]
    assert [entry[0] for entry in data] == pytest.approx([1700000180.666, 1700000190.703], abs=1e-6)
    assert [entry[1:] for entry in data] == [[7.0, 58986], [7.5, 62263]]
    assert all(type(entry) is list and [type(x) for x in entry] == [float, float, int]
               for entry in data)


def test_read_without_parameters_converts_the_one_answer(kavro, history_device):
    result = kavro.read(history_device)
    assert result["data"] == elements(LENGTH - 4, LENGTH - 1)
    assert result["type"] == "A_TS_DOUBLE"
