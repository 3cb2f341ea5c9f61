"""Sustained pykavro.getdata events per second for 8 channels of 1 KiB "A_FLOAT" values
against a raw libzmq SUB receiver (stream_raw_receiver) taking the same messages, both fed by
one local kavro_stream_peer in one run.

Usage: /usr/bin/python3 bench/stream_getdata_bench.py BUILD_DIR

Each round the publisher sends a burst of events; each side is timed from the burst command
to its last event (the raw side: every socket received every message; the stream API: getdata
handed out every event with all 8 channels). The sides take turns in several rounds and the
medians of their rates are compared. The buffer is large enough that no event may be lost,
which is checked. Target: the stream API reaches at least half the raw rate. The exit status
is 1 when the target is missed.
"""

import collections
import os
import statistics
import subprocess
import sys
import time

CHANNELS = 8
FLOATS = 256
EVENTS = 5000
ROUNDS = 3
TARGET_RATIO = 0.5


class Publisher:
    def __init__(self, build_dir):
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "tests/python/kavro_stream_peer"), "--lifetime", "300"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def wait_subscribed(self, count):
        if self.command(f"wait {count}") != f"subscribed {count}":
            sys.exit("the subscribers did not arrive")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def raw_rate(build_dir, publisher, first):
    publisher.wait_subscribed(0)
    receiver = subprocess.Popen(
        [os.path.join(build_dir, "bench/stream_raw_receiver"), f"tcp://127.0.0.1:{publisher.port}",
         str(CHANNELS), str(EVENTS)], stdout=subprocess.PIPE, text=True)
    assert receiver.stdout.readline().strip() == "ready"
    publisher.wait_subscribed(CHANNELS)
    start = time.perf_counter()
    publisher.command(f"burst {EVENTS} {FLOATS} {first}")
    done = receiver.stdout.readline().strip()
    elapsed = time.perf_counter() - start
    receiver.wait(timeout=10)
    if done != "done":
        sys.exit("the raw receiver did not get every message")
    return EVENTS / elapsed


def stream_rate(pykavro, publisher, first):
    channel = f"127.0.0.1:{publisher.port};1"
    # The raw receiver's subscriptions must be gone, or the burst could start too early.
    publisher.wait_subscribed(0)
    assert pykavro.connect([channel] * CHANNELS, cycles=-1, bufs=EVENTS + 1) == CHANNELS
    publisher.wait_subscribed(CHANNELS)
    start = time.perf_counter()
    # Two events past the measured ones keep the stream going as it would in operation.
    publisher.command(f"burst {EVENTS + 2} {FLOATS} {first}")
    # An event is handed out early when a newer one exists while a slower receiver has not
    # yet filed its value; that value then comes as an event of its own. So values are
    # counted: every channel must deliver every event exactly once.
    values = collections.Counter()
    split = 0
    trailer = first + EVENTS + 2
    last_event = time.perf_counter()
    deadline = time.monotonic() + 60
    while len(values) < EVENTS or min(values.values()) < CHANNELS:
        if time.monotonic() > deadline:
            sys.exit(f"getdata handed out {sum(values.values())} of {EVENTS * CHANNELS} values")
        event = pykavro.getdata()
        if event is None:
            # A late value that is the only one buffered waits for a newer event: in a
            # sustained stream the next one comes; here the publisher sends one more.
            if time.perf_counter() - last_event > 0.2:
                publisher.command(f"burst 1 {FLOATS} {trailer}")
                trailer += 1
                last_event = time.perf_counter()
            continue
        last_event = time.perf_counter()
        split += len(event) != CHANNELS
        for value in event:
            if value["macropulse"] < first + EVENTS:
                values[value["macropulse"]] += 1
    elapsed = time.perf_counter() - start
    pykavro.disconnect()
    if set(values) != set(range(first, first + EVENTS)) or set(values.values()) != {CHANNELS}:
        sys.exit("values lost or repeated")
    print(f"  stream round: {EVENTS / elapsed:8.0f} events/s, {split} handed out before complete")
    return EVENTS / elapsed


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    publisher = Publisher(build_dir)
    try:
        raw_rates, stream_rates = [], []
        first = 1
        for _ in range(ROUNDS):
            raw_rates.append(raw_rate(build_dir, publisher, first))
            first += EVENTS
            stream_rates.append(stream_rate(pykavro, publisher, first))
            first += EVENTS
    finally:
        publisher.stop()
    raw = statistics.median(raw_rates)
    stream = statistics.median(stream_rates)
    ratio = stream / raw
    print(f"raw libzmq SUB x{CHANNELS}:       median {raw:10.0f} events/s")
    print(f"pykavro.getdata x{CHANNELS}:      median {stream:10.0f} events/s")
    print(f"ratio: {ratio:.2f} (target: at least {TARGET_RATIO:g}) -> "
          f"{'met' if ratio >= TARGET_RATIO else 'MISSED'}")
    return 0 if ratio >= TARGET_RATIO else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
