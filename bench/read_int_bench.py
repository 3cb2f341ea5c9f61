"""pykavro.read of an "INT" over ZeroMQ on loopback against the raw round trip of the same
frames (zmq_roundtrip_bench), both against one local kavro_rep_peer in one run.

Usage: /usr/bin/python3 bench/read_int_bench.py BUILD_DIR

Both sides time batches of calls: each repetition gives the mean time of one call, and the
medians of the repetitions are compared. The two sides take turns in several rounds, so that a
change in the machine's load meets both alike. Target: the read takes at most twice the raw round
trip. The exit status is 1 when the target is missed.
"""

import json
import os
import statistics
import subprocess
import sys
import time

ROUNDS = 3
REPETITIONS = 5
CALLS_PER_REPETITION = 2000
WARM_UP_CALLS = 500
TARGET_RATIO = 2.0


def start_peer(build_dir):
    peer = subprocess.Popen(
        [os.path.join(build_dir, "tests/python/kavro_rep_peer"), "--lifetime", "300"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = peer.stdout.readline().strip()
    if not port.isdigit():
        peer.kill()
        sys.exit("the test peer did not start")
    return peer, port


def pykavro_means_us(pykavro, address):
    means = []
    for _ in range(REPETITIONS):
        start = time.perf_counter_ns()
        for _ in range(CALLS_PER_REPETITION):
            pykavro.read(address)
        means.append((time.perf_counter_ns() - start) / CALLS_PER_REPETITION / 1000.0)
    return means


def raw_means_us(build_dir, port):
    program = os.path.join(build_dir, "bench/zmq_roundtrip_bench")
    output = subprocess.run(
        [program, f"--benchmark_repetitions={REPETITIONS}", "--benchmark_format=json",
         ],
        env=dict(os.environ, KAVRO_BENCH_PEER_PORT=port), check=True, capture_output=True,
        text=True).stdout
    runs = [e for e in json.loads(output)["benchmarks"] if e.get("run_type") == "iteration"]
    if len(runs) != REPETITIONS or any(e["time_unit"] != "us" for e in runs):
        sys.exit("zmq_roundtrip_bench did not report its repetitions in microseconds")
    return [e["real_time"] for e in runs]


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    peer, port = start_peer(build_dir)
    try:
        address = f"kavrozmq://127.0.0.1:{port}/TEST/PEER/LOC/INT"
        assert pykavro.read(address)["data"] == 42
        for _ in range(WARM_UP_CALLS):
            pykavro.read(address)
        raw_means, read_means = [], []
        for _ in range(ROUNDS):
            raw_means += raw_means_us(build_dir, port)
            read_means += pykavro_means_us(pykavro, address)
        raw = statistics.median(raw_means)
        read = statistics.median(read_means)
    finally:
        peer.terminate()
        peer.wait(timeout=5)
    ratio = read / raw
    print(f"raw ZeroMQ round trip: median {raw:8.2f} us per call")
    print(f"pykavro.read of INT:   median {read:8.2f} us per call")
    print(f"ratio: {ratio:.2f} (target: at most {TARGET_RATIO:g}) -> "
          f"{'met' if ratio <= TARGET_RATIO else 'MISSED'}")
    return 0 if ratio <= TARGET_RATIO else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
