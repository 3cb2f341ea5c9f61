"""Sustained pykavro.getdata events per second for 8 channels of 1 KiB "A_FLOAT" values
against a raw libzmq SUB receiver (stream_raw_receiver) taking the same messages from the
same endpoint, both fed by one local kavro_stream_peer, at bursts of 1,000 and of 20,000
events.

Usage: /usr/bin/python3 bench/stream_getdata_bench.py BUILD_DIR

The stream API connects to ipc:///tmp/PORT when the channel's host is this host, else to
tcp://HOST:PORT; the raw receiver is given the same endpoint: IPC against IPC (the channel
names this host by its name) and, when 127.0.0.1 does not count as this host, TCP against TCP
as well. Each round times one burst on each side (the first side alternating), from the burst
command to the last event (the raw side: every socket received every message; the stream
API: getdata handed out every value of every channel; both take messages while the burst goes
out), and gives one ratio; the median and
the spread of the rounds' ratios are reported per endpoint and burst length. Each side
connects afresh every round and takes one burst untimed before the timed one: the first
burst over new connections, or into a fresh process, also times the first touch of the
memory that the burst needs on both ends.
The raw receiver with one thread per socket, each waiting in a blocking receive (the layout
of the stream API's receivers), is reported beside it for comparison, without a target.
The buffer is large enough that no event may be lost, which is checked. Target: the stream
API reaches at least 0.8 x the raw rate at each burst length, the ratio not falling with the
burst length. The exit status is 1 when a target is missed.
"""

import collections
import os
import select
import socket
import statistics
import subprocess
import sys
import time

from bench_common import COMPARISONS, interleaved, spread, verdict

CHANNELS = 8
FLOATS = 256
BURSTS = (1000, 20000)
TARGET_RATIO = 0.8
# The ratio at the long burst may lie this much below the short one's before it counts as
# falling: the rounds' spread on a shared machine.
FALL_TOLERANCE = 0.05
# getdata holds back an incomplete event while it is the only one; after this long without an
# event the publisher sends one more. In operation the next event comes by itself, at these
# rates within about 0.1 ms: a longer wait would time an idle pause that no stream has.
TRAILER_AFTER_SECONDS = 0.001


class Publisher:
    def __init__(self, build_dir):
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "tests/python/kavro_stream_peer"), "--lifetime", "1800"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.next_event = 1

    def command(self, line):
        self.send(line)
        return self.process.stdout.readline().strip()

    def send(self, line):
        """Gives a command without waiting for its answer (see answers)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def answered(self):
        """Whether the answer of a command given by send has come; it is then read. The
        answers of earlier commands must have been read."""
        if not select.select([self.process.stdout], [], [], 0)[0]:
            return False
        if self.process.stdout.readline().strip() != "sent":
            sys.exit("the publisher did not send a burst")
        return True

    def wait_subscribed(self, count):
        if self.command(f"wait {count}") != f"subscribed {count}":
            sys.exit("the subscribers did not arrive")

    def events(self, count):
        """The first of count fresh event numbers."""
        first = self.next_event
        self.next_event += count
        return first

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def raw_rate(build_dir, publisher, endpoint, events, layout="poll"):
    publisher.wait_subscribed(0)
    receiver = subprocess.Popen(
        [os.path.join(build_dir, "bench/stream_raw_receiver"), endpoint, str(CHANNELS), str(events), "2", layout],
        stdout=subprocess.PIPE, text=True)
    assert receiver.stdout.readline().strip() == "ready"
    publisher.wait_subscribed(CHANNELS)
    publisher.command(f"burst {events} {FLOATS} {publisher.events(events)}")
    if receiver.stdout.readline().strip() != "done":
        sys.exit("the raw receiver did not get every message of its warm-up burst")
    first = publisher.events(events)
    start = time.perf_counter()
    publisher.command(f"burst {events} {FLOATS} {first}")
    done = receiver.stdout.readline().strip()
    elapsed = time.perf_counter() - start
    receiver.wait(timeout=10)
    if done != "done":
        sys.exit("the raw receiver did not get every message")
    return events / elapsed


def stream_rate(pykavro, publisher, host, events):
    channel = f"{host}:{publisher.port};1"
    # The raw receiver's subscriptions must be gone, or the burst could start too early.
    publisher.wait_subscribed(0)
    # Room for the burst and what the warm-up burst left behind.
    assert pykavro.connect([channel] * CHANNELS, cycles=-1, bufs=events + 16) == CHANNELS
    publisher.wait_subscribed(CHANNELS)
    try:
        take_burst(pykavro, publisher, events)  # untimed, as on the raw side
        elapsed, trailers = take_burst(pykavro, publisher, events)
    finally:
        pykavro.disconnect()
    return events / elapsed, trailers


def take_burst(pykavro, publisher, events):
    """Has the publisher send a burst of events and takes it with getdata; gives the time from
    the burst command to the last value and the number of trailing events sent."""
    first = publisher.events(events + 2)
    start = time.perf_counter()
    # Two events past the measured ones keep the stream going as it would in operation.
    # getdata runs while the burst goes out, as the raw receiver does: the answer is read
    # at the end.
    publisher.send(f"burst {events + 2} {FLOATS} {first}")
    # An event is handed out early when a newer one exists while a slower receiver has not
    # yet filed its value; that value then comes as an event of its own. So values are
    # counted: every channel must deliver every event exactly once.
    values = collections.Counter()
    trailers = 0
    publisher_busy = True
    last_event = time.perf_counter()
    deadline = time.monotonic() + 120
    while len(values) < events or min(values.values()) < CHANNELS:
        if time.monotonic() > deadline:
            sys.exit(f"getdata handed out {sum(values.values())} of {events * CHANNELS} values")
        event = pykavro.getdata()
        if event is None:
            # A late value that is the only one buffered waits for a newer event: in a
            # sustained stream the next one comes; here, once the burst is out, the publisher
            # sends one more.
            if time.perf_counter() - last_event > TRAILER_AFTER_SECONDS:
                if publisher_busy:
                    publisher_busy = not publisher.answered()
                if not publisher_busy:
                    publisher.command(f"burst 1 {FLOATS} {publisher.events(1)}")
                    trailers += 1
                last_event = time.perf_counter()
            continue
        last_event = time.perf_counter()
        for value in event:
            if first <= value["macropulse"] < first + events:
                values[value["macropulse"]] += 1
    elapsed = time.perf_counter() - start
    if publisher_busy:
        while not publisher.answered():
            select.select([publisher.process.stdout], [], [], 10)
    if set(values) != set(range(first, first + events)) or set(values.values()) != {CHANNELS}:
        sys.exit("values lost or repeated")
    return elapsed, trailers


def endpoints(port):
    """(label, host of the channel text, endpoint that the stream API then uses)."""
    name = socket.gethostname()
    found = [("IPC", name, f"ipc:///tmp/{port}")]
    try:
        this_host = socket.gethostbyname(name)
    except OSError:
        this_host = None
    if this_host != "127.0.0.1":
        found.append(("TCP", "127.0.0.1", f"tcp://127.0.0.1:{port}"))
    return found


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    publisher = Publisher(build_dir)
    met = True
    try:
        for label, host, endpoint in endpoints(publisher.port):
            ratios = {}
            for events in BURSTS:
                results = interleaved({
                    "raw": lambda: raw_rate(build_dir, publisher, endpoint, events),
                    "raw threads": lambda: raw_rate(build_dir, publisher, endpoint, events, "threads"),
                    "stream": lambda: stream_rate(pykavro, publisher, host, events),
                }, COMPARISONS)
                stream = [rate for rate, _ in results["stream"]]
                trailers = sum(count for _, count in results["stream"])
                ratios[events] = [s / r for s, r in zip(stream, results["raw"])]
                burst_met = statistics.median(ratios[events]) >= TARGET_RATIO
                met = met and burst_met
                print(f"{label} burst {events:6d}: raw libzmq SUB x{CHANNELS}  {spread(results['raw'], ' events/s', 0)}")
                print(f"{label} burst {events:6d}: raw, thread/socket {spread(results['raw threads'], ' events/s', 0)}")
                print(f"{label} burst {events:6d}: pykavro.getdata   {spread(stream, ' events/s', 0)}, "
                      f"{trailers} trailing events sent in {COMPARISONS} rounds")
                print(f"{label} burst {events:6d}: getdata / raw     {spread(ratios[events])} "
                      f"(target: at least {TARGET_RATIO:g}) -> {verdict(burst_met)}")
            short, long = (statistics.median(ratios[b]) for b in BURSTS)
            steady = long >= short - FALL_TOLERANCE
            met = met and steady
            print(f"{label} ratio at {BURSTS[1]} against {BURSTS[0]}: {long:.2f} / {short:.2f} "
                  f"(not falling, tolerance {FALL_TOLERANCE:g}) -> {verdict(steady)}")
    finally:
        publisher.stop()
    print("0 values lost or repeated")
    return 0 if met else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
