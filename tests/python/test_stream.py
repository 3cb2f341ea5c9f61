"""The stream API against a real publisher (kavro_stream_peer) and the REP peer's "SPN"."""

import collections
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import stop_peer

START_SECONDS = 10
REPLY_SECONDS = 10


class StreamPeer:
    """A running kavro_stream_peer: its port and a command line that answers with one line."""

    def __init__(self, process, port):
        self.process = process
        self.port = port

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], REPLY_SECONDS)
        assert ready, f"stream peer did not answer {line!r}"
        return self.process.stdout.readline().strip()

    def wait_subscribed(self, count):
        assert self.command(f"wait {count}") == f"subscribed {count}"

    def send(self, layout, type_name, event, prop="-", parts=1):
        assert self.command(f"send {layout} {type_name} {event} {prop} {parts}") == "sent"


def start_process(arguments, what):
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], START_SECONDS)
    line = process.stdout.readline() if ready else ""
    if not line.strip().isdigit():
        stop_peer(process)
        pytest.fail(f"{what} did not report its port")
    return process, int(line)


@pytest.fixture
def publisher():
    program = os.environ.get("KAVRO_STREAM_PEER")
    if not program:
        pytest.fail("KAVRO_STREAM_PEER must name the kavro_stream_peer program")
    process, port = start_process([program, "--lifetime", "60"], "kavro_stream_peer")
    yield StreamPeer(process, port)
    stop_peer(process)
    assert not os.path.exists(f"/tmp/{port}")


@pytest.fixture
def spn_peer(publisher, tmp_path):
    """A REP peer whose "SPN" names the publisher with data version 2."""
    process, port = start_process(
        [os.environ["KAVRO_REP_PEER"], "--log", str(tmp_path / "requests.jsonl"), "--lifetime", "60",
         "--spn", f"{publisher.port}:2"], "kavro_rep_peer")
    yield port
    stop_peer(process)


@pytest.fixture
def stream(pykavro):
    """The module, disconnected again after the test whatever happened."""
    yield pykavro
    started = time.monotonic()
    pykavro.disconnect()
    assert time.monotonic() - started < 2


def wait_for_event(stream, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = stream.getdata()
        if result is not None:
            return result
        time.sleep(0.01)
    pytest.fail("no event arrived")


def drain(stream):
    events = []
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        result = stream.getdata()
        if result is not None:
            events.append(result)
    return events


def direct(port, host="127.0.0.1", version=1):
    return f"{host}:{port};{version}"


# --- arguments ----------------------------------------------------------------------------

@pytest.mark.parametrize("chans", ["TEST/PEER/LOC/INT", ("a:1;1",), None, 5])
def test_connect_refuses_anything_but_a_list(stream, chans):
    with pytest.raises(stream.PyKavroException, match="wrong input data format"):
        stream.connect(chans)


def test_connect_refuses_items_that_are_not_str(stream):
    with pytest.raises(stream.PyKavroException, match="wrong input data format"):
        stream.connect(["127.0.0.1:1;1", 7])
    assert stream.getdata() is None


def test_connect_with_an_empty_list_starts_nothing(stream):
    assert stream.connect([]) == 0
    assert stream.getdata() is None


def test_more_than_64_channels_warn_and_use_64(stream, publisher, capfd):
    assert stream.connect([direct(publisher.port)] * 70, cycles=-1) == 64
    out = capfd.readouterr().out
    assert "WARNING: you number of channels exeeds the maximum (64)\n" in out
    assert "WARNING: only first 64 channels will be used\n" in out
    publisher.wait_subscribed(64)
    publisher.send(1, "INT", 3)
    event = wait_for_event(stream)
    assert len(event) == 64
    assert {d["data"] for d in event} == {30}


def test_checkonly_answers_per_channel(stream, publisher, spn_peer, peer):
    good = f"kavrozmq://127.0.0.1:{spn_peer}/TEST/PEER/LOC/CHAN.A"
    missing = peer.address("CHAN.A")
    result = stream.connect([good, missing], checkonly=1)
    assert result[good] == {"port": publisher.port, "version": 2, "error": "OK"}
    assert result[missing]["port"] == 0 and result[missing]["version"] == 0
    assert "no such property: SPN" in result[missing]["error"]
    # The check wrote the channel's property name into "SPN" (the client library repeats a
    # call answered with error 1001 once) and opened no stream.
    written = peer.requests()
    assert written and all(r["op"] == "set" and r["address"] == "TEST/PEER/LOC/SPN" and
                           r["type"] == "A_USTR" and r["value"].endswith("\tCHAN.A") for r in written)
    assert stream.getdata() is None
    # A single text is checked as one channel.
    assert stream.connect(good, checkonly=1) == {good: result[good]}


# --- events -------------------------------------------------------------------------------

def test_two_channels_deliver_events_7_and_8(stream, publisher):
    # One channel over tcp, one over ipc (this host's name): both see every message.
    names = [direct(publisher.port), direct(publisher.port, socket.gethostname())]
    assert stream.connect(names) == 2
    publisher.wait_subscribed(2)
    # An event is handed out early once a newer one exists, so event 8 follows the whole of 7.
    publisher.send(1, "INT", 7)
    first = wait_for_event(stream)
    publisher.send("1w", "INT", 8, parts=3)
    second = wait_for_event(stream)
    for event, number in ((first, 7), (second, 8)):
        assert sorted(d["name"] for d in event) == sorted(names)
        for d in event:
            assert set(d) == {"name", "data", "type", "timestamp", "macropulse", "miscellaneous"}
            assert d["macropulse"] == number
            assert d["data"] == 10 * number
            assert d["timestamp"] == pytest.approx(1700000000 + number + 0.25)
    assert stream.getdata() is None


@pytest.mark.parametrize("type_name, check", [
    ("FLOAT", lambda d, e: d["data"] == e + 0.5),
    ("DOUBLE", lambda d, e: d["data"] == e + 0.25),
    ("LONG", lambda d, e: d["data"] == 2 ** 33 + e),
    ("STRING", lambda d, e: d["data"] == f"event {e}"),
    ("A_INT", lambda d, e: list(d["data"]) == [e, e + 1, e + 2]),
    ("A_DOUBLE", lambda d, e: list(d["data"]) == [e, e + 1, e + 2]),
    ("A_SHORT", lambda d, e: list(d["data"]) == [e, e + 1, e + 2]),
    ("SPECTRUM", lambda d, e: d["data"][:, 1].tolist() == [e * 0.5 + i for i in range(4)]
     and d["miscellaneous"]["comment"] == "spectrum"),
    ("IIII", lambda d, e: list(d["data"]) == [e, -e, 1, 2]),
    ("IMAGE", lambda d, e: d["data"].tolist() == [[e, e + 1, e + 2], [e + 3, e + 4, e + 5]]
     and d["miscellaneous"]["aoi_width"] == 3 and d["miscellaneous"]["status"] == 3),
])
def test_payload_types_arrive_converted(stream, publisher, type_name, check):
    assert stream.connect([direct(publisher.port)]) == 1
    publisher.wait_subscribed(1)
    publisher.send(2 if type_name == "LONG" else 1, type_name, 11)
    event = wait_for_event(stream)
    assert len(event) == 1
    assert event[0]["macropulse"] == 11
    assert check(event[0], 11), event[0]


def test_layout2_channel_gets_only_its_property(stream, publisher, spn_peer):
    name = f"kavrozmq://127.0.0.1:{spn_peer}/TEST/PEER/LOC/CHAN.A"
    assert stream.connect([name], cycles=-1) == 1
    publisher.wait_subscribed(1)
    publisher.send(2, "INT", 20, "CHAN.B")
    publisher.send(1, "INT", 21)
    publisher.send(2, "INT", 22, "CHAN.A")
    publisher.send(2, "INT", 23, "CHAN.A")
    events = [wait_for_event(stream)] + drain(stream)
    assert [e[0]["macropulse"] for e in events] == [22, 23]
    assert events[0][0]["name"] == name


@pytest.mark.parametrize("channel, code, message", [
    ("127.0.0.1:5001", 5, "invalid format for host:port;version"),
    ("127.0.0.1:50x1;1", 5, "invalid format for port"),
    ("127.0.0.1:0;1", 101, "invalid port number"),
])
def test_a_bad_channel_text_raises_until_disconnect(stream, channel, code, message):
    assert stream.connect([channel]) == 1
    deadline = time.monotonic() + 3
    while True:
        try:
            stream.getdata()
        except stream.KavroException as error:
            assert error.args[0] == {"code": code, "message": message}
            break
        assert time.monotonic() < deadline, "no error"
        time.sleep(0.05)
    with pytest.raises(stream.KavroException):
        stream.getdata()
    stream.disconnect()
    assert stream.getdata() is None


# --- buffer rules -------------------------------------------------------------------------

def test_a_burst_on_several_channels_reaches_getdata_once_per_channel_and_event(stream, publisher):
    # Receivers file while getdata hands events out: events handed out early leave their late
    # values to events of their own, and every value still arrives exactly once.
    channels, events = 4, 3000
    # On one processor the receivers take turns with getdata and drift apart, as they do on
    # a busy machine; the receivers take the processor set of the thread that connects.
    processors = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(processors)})
    try:
        assert stream.connect([direct(publisher.port)] * channels, cycles=-1, bufs=events + 100) == channels
        collect_burst(stream, publisher, channels, events)
    finally:
        os.sched_setaffinity(0, processors)


def collect_burst(stream, publisher, channels, events):
    publisher.wait_subscribed(channels)
    assert publisher.command(f"burst {events} 16 1") == "sent"
    seen = collections.Counter()
    newer = events
    quiet_since = time.monotonic()
    deadline = quiet_since + 30
    while sum(seen.values()) < channels * events:
        assert time.monotonic() < deadline, f"{sum(seen.values())} of {channels * events} values"
        event = stream.getdata()
        if event is None:
            # A late value that is the only one buffered waits for a newer event.
            if time.monotonic() - quiet_since > 0.05:
                newer += 1
                publisher.send(1, "INT", newer)
                quiet_since = time.monotonic()
            continue
        quiet_since = time.monotonic()
        for d in event:
            if d["macropulse"] <= events:
                assert len(d["data"]) == 16
                seen[d["macropulse"]] += 1
    assert set(seen) == set(range(1, events + 1))
    assert set(seen.values()) == {channels}


@pytest.mark.parametrize("keep, left", [(0, [2, 3]), (1, [1, 2])])
def test_a_full_buffer_drops_by_keep(stream, publisher, keep, left):
    # The second channel takes only layout-2 messages and the publisher sends layout 1, so
    # every event stays incomplete.
    assert stream.connect([direct(publisher.port), direct(publisher.port, version=2)], bufs=2, keep=keep) == 2
    publisher.wait_subscribed(2)
    for number in (1, 2, 3):
        publisher.send(1, "INT", number)
    time.sleep(0.3)
    # The older of the two is handed out (a newer follows it); the newest stays.
    first = stream.getdata()
    assert first is not None and first[0]["macropulse"] == left[0]
    assert stream.getdata() is None


def test_cycles_ends_the_stream(stream, publisher):
    assert stream.connect([direct(publisher.port)], cycles=3) == 1
    publisher.wait_subscribed(1)
    for number in range(1, 7):
        publisher.send(1, "INT", number)
    events = [wait_for_event(stream)] + drain(stream)
    assert [e[0]["macropulse"] for e in events] == [1, 2, 3]


def test_debug_empties_the_buffer_but_returns_none(stream, publisher, capfd):
    assert stream.connect([direct(publisher.port)], debug=1) == 1
    publisher.wait_subscribed(1)
    publisher.send(1, "INT", 4)
    publisher.send(1, "INT", 5)
    time.sleep(0.3)
    assert stream.getdata() is None
    assert stream.getdata() is None
    out = capfd.readouterr().out
    assert "They are:\n[0]\t" in out
    assert "Connecting to 127.0.0.1:%d  data vers:1" % publisher.port in out


def test_malformed_messages_are_dropped_and_good_ones_still_arrive(stream, publisher):
    assert stream.connect([direct(publisher.port)], cycles=-1) == 1
    publisher.wait_subscribed(1)
    assert publisher.command("bad 1 30") == "sent"
    assert publisher.command("bad 2 31") == "sent"
    assert publisher.command("short") == "sent"
    publisher.send(1, "INT", 32)
    events = [wait_for_event(stream)] + drain(stream)
    assert [e[0]["macropulse"] for e in events] == [32]


def test_a_failed_conversion_drops_its_event_and_the_stream_goes_on(stream, publisher):
    assert stream.connect([direct(publisher.port)], cycles=-1) == 1
    publisher.wait_subscribed(1)
    publisher.send(1, "XY", 50)
    publisher.send(1, "INT", 51)
    time.sleep(0.3)
    with pytest.raises(stream.PyKavroException, match="^XY type not supported yet$"):
        stream.getdata()
    assert [e[0]["macropulse"] for e in [wait_for_event(stream)]] == [51]


def test_each_value_is_named_by_the_channel_of_its_own_connect(stream, publisher):
    # Channel names are made once per channel: a later connect must not see an earlier name.
    for name in (direct(publisher.port), direct(publisher.port, socket.gethostname())):
        assert stream.connect([name], cycles=-1) == 1
        publisher.wait_subscribed(1)
        publisher.send(1, "INT", 60)
        assert [d["name"] for d in wait_for_event(stream)] == [name]
        stream.disconnect()
        publisher.wait_subscribed(0)


def test_getdata_lets_no_other_python_thread_run(stream, publisher):
    # A module call keeps the interpreter lock throughout, also while getdata lets the
    # receivers have the processor before it answers None. On one processor a thread that
    # waits for the lock would run at once if getdata let it go.
    processors = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(processors)})
    interval = sys.getswitchinterval()
    # The waiting thread asks for the lock only after this long.
    sys.setswitchinterval(2.0)
    ran = [0]
    go = threading.Event()
    done = threading.Event()

    def other():
        go.wait()
        while not done.is_set():
            ran[0] += 1

    thread = threading.Thread(target=other)
    try:
        assert stream.connect([direct(publisher.port)], cycles=-1) == 1
        publisher.wait_subscribed(1)
        thread.start()
        go.set()
        # Python code keeps the lock until the other thread has waited out the interval:
        # it is waiting for the lock well before this ends.
        until = time.monotonic() + 0.05
        while time.monotonic() < until:
            pass
        before = ran[0]
        for _ in range(50):
            assert stream.getdata() is None
            if ran[0] != before:
                break
        after = ran[0]
    finally:
        done.set()
        go.set()
        if thread.is_alive():
            thread.join()
        sys.setswitchinterval(interval)
        os.sched_setaffinity(0, processors)
    assert after == before


# --- connect and disconnect ---------------------------------------------------------------

def test_connect_again_replaces_the_running_receivers(stream, publisher):
    for _ in range(3):
        assert stream.connect([direct(publisher.port)], cycles=-1) == 1
    # The replaced receivers are gone: each message arrives once, through the last connect.
    publisher.wait_subscribed(1)
    events = []
    for number in range(40, 60):
        publisher.send(1, "INT", number)
        events += drain(stream)
        if events:
            break
    assert [len(e) for e in events] == [1]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_repeated_connects_keep_no_contexts_or_sockets(stream, publisher):
    stream.connect([direct(publisher.port)], cycles=-1)
    stream.disconnect()
    before = open_descriptors()
    for _ in range(10):
        assert stream.connect([direct(publisher.port)] * 2, cycles=-1) == 2
    stream.disconnect()
    assert open_descriptors() == before


def test_disconnect_is_prompt_with_a_silent_publisher(stream, publisher):
    assert stream.connect([direct(publisher.port)] * 4, cycles=-1) == 4
    publisher.wait_subscribed(4)
    publisher.send(1, "INT", 1)
    wait_for_event(stream)
    time.sleep(0.5)
    started = time.monotonic()
    assert stream.disconnect() is None
    assert time.monotonic() - started < 1.0


def test_a_silent_publisher_ends_its_receiver_without_error(stream, publisher):
    assert stream.connect([direct(publisher.port)]) == 1
    time.sleep(1.6)
    publisher.send(1, "INT", 1)
    time.sleep(0.2)
    assert stream.getdata() is None


# --- a server that never answers the stream-port request ----------------------------------

SILENT_CHANNELS = 8
# One call that runs out (the call time-out of 4 s) and the pause after a failure, with room
# for a loaded machine; each channel waiting its own time-out in turn would take 32 s.
ONE_WAIT_SECONDS = 8


@pytest.fixture
def silent_server():
    """A loopback listener that takes connections and never says a word."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield listener.getsockname()[1]
    listener.close()


def silent_channels(port):
    return [f"kavrozmq://127.0.0.1:{port}/TEST/SILENT/LOC/P{i}" for i in range(SILENT_CHANNELS)]


@pytest.mark.parametrize("stop", ["disconnect", "connect"])
def test_stop_with_a_silent_server_waits_for_one_call_at_most(stream, silent_server, stop):
    assert stream.connect(silent_channels(silent_server), cycles=-1) == SILENT_CHANNELS
    time.sleep(0.3)
    started = time.monotonic()
    if stop == "disconnect":
        stream.disconnect()
    else:
        assert stream.connect([], cycles=-1) == 0
    assert time.monotonic() - started < ONE_WAIT_SECONDS


def test_interpreter_exit_with_a_silent_server_waits_for_one_call_at_most(silent_server):
    program = (
        "import sys, time, pykavro\n"
        f"assert pykavro.connect({silent_channels(silent_server)!r}, cycles=-1) == {SILENT_CHANNELS}\n"
        "time.sleep(0.3)\n"
        "sys.stdout.write('exiting\\n'); sys.stdout.flush()\n")
    process = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([process.stdout], [], [], START_SECONDS)
        assert ready and process.stdout.readline().strip() == "exiting"
        started = time.monotonic()
        process.wait(timeout=4 * ONE_WAIT_SECONDS)
        assert time.monotonic() - started < ONE_WAIT_SECONDS
        assert process.returncode == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
