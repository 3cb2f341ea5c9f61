"""pykavro.read of an 8 MiB "IMAGE" (2048 x 2048, 2 bytes per pixel) and of an "A_FLOAT" of
262144 elements over ZeroMQ on loopback, against the raw round trip of the same frames
(zmq_array_roundtrip_bench), all against one local kavro_rep_peer in one run.

Usage: /usr/bin/python3 bench/read_array_bench.py BUILD_DIR

Both sides time batches of calls: each repetition gives the mean time of one call, and the
medians of the repetitions are compared. Target: each read takes at most 1.5 times the raw
round trip. The exit status is 1 when a target is missed.
"""

import json
import os
import statistics
import subprocess
import sys
import time

REPETITIONS = 9
TARGET_RATIO = 1.5
# (property, calls per repetition, warm-up calls, check of the value read)
CASES = [
    ("IMAGE", 40, 10, lambda data: data.shape == (2048, 2048) and str(data.dtype) == "uint16"),
    ("A_FLOAT", 200, 50, lambda data: data.shape == (262144,) and str(data.dtype) == "float32"),
]
RAW_BENCHMARKS = {
    "IMAGE": "BM_raw_zmq_round_trip_of_an_image_read",
    "A_FLOAT": "BM_raw_zmq_round_trip_of_an_a_float_read",
}


def start_peer(build_dir):
    peer = subprocess.Popen(
        [os.path.join(build_dir, "tests/python/kavro_rep_peer"), "--lifetime", "600"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, KAVRO_REP_PEER_BENCH="1"))
    port = peer.stdout.readline().strip()
    if not port.isdigit():
        peer.kill()
        sys.exit("the test peer did not start")
    return peer, port


def pykavro_median_us(pykavro, address, calls, warm_up):
    for _ in range(warm_up):
        pykavro.read(address)
    means = []
    for _ in range(REPETITIONS):
        start = time.perf_counter_ns()
        for _ in range(calls):
            pykavro.read(address)
        means.append((time.perf_counter_ns() - start) / calls / 1000.0)
    return statistics.median(means)


def raw_medians_us(build_dir, port):
    program = os.path.join(build_dir, "bench/zmq_array_roundtrip_bench")
    output = subprocess.run(
        [program, f"--benchmark_repetitions={REPETITIONS}", "--benchmark_format=json",
         "--benchmark_report_aggregates_only=true"],
        env=dict(os.environ, KAVRO_BENCH_PEER_PORT=port), check=True, capture_output=True,
        text=True).stdout
    medians = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            assert entry["time_unit"] == "us"
            medians[entry["run_name"]] = entry["real_time"]
    return {prop: medians[name] for prop, name in RAW_BENCHMARKS.items()}


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    peer, port = start_peer(build_dir)
    try:
        raw = raw_medians_us(build_dir, port)
        reads = {}
        for prop, calls, warm_up, check in CASES:
            address = f"kavrozmq://127.0.0.1:{port}/TEST/BENCH/LOC/{prop}"
            assert check(pykavro.read(address)["data"]), f"unexpected {prop} value"
            reads[prop] = pykavro_median_us(pykavro, address, calls, warm_up)
    finally:
        peer.terminate()
        peer.wait(timeout=5)
    met = True
    for prop, _, _, _ in CASES:
        ratio = reads[prop] / raw[prop]
        met = met and ratio <= TARGET_RATIO
        print(f"{prop:8s} raw ZeroMQ round trip: median {raw[prop]:9.1f} us; "
              f"pykavro.read: median {reads[prop]:9.1f} us; ratio {ratio:.2f} "
              f"(target: at most {TARGET_RATIO:g}) -> {'met' if ratio <= TARGET_RATIO else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
