"""pykavro.read of an 8 MiB "IMAGE" (2048 x 2048, 2 bytes per pixel) and of an "A_FLOAT" of
262144 elements over ZeroMQ on loopback, against the raw transfer of the same reply: plain
REQ round trips that take the reply frames without decoding them. Each value comes from a
kavro_replay_peer of its own that answers every request with the same prepared reply bytes,
so the raw side measures the transfer and nothing else.

Usage: /usr/bin/python3 bench/read_array_bench.py BUILD_DIR

Each round times a batch of each side (the first side alternating) and gives one ratio; the
median and the spread of the rounds' ratios are reported. Targets: the image read at most
1.3 x, the A_FLOAT read at most 1.5 x the raw transfer (medians). The exit status is 1 when a
target is missed.
"""

import os
import statistics
import sys

from bench_common import (COMPARISONS, CppSide, interleaved, python_side, spread, start_replay_peer,
                          stop, verdict)

ROUNDS = 2 * COMPARISONS
# (property, calls per batch, warm-up calls, check of the value read, target)
CASES = [
    ("IMAGE", 10, 5, lambda data: data.shape == (2048, 2048) and str(data.dtype) == "uint16", 1.3),
    ("A_FLOAT", 50, 20, lambda data: data.shape == (262144,) and str(data.dtype) == "float32", 1.5),
]


def compare(build_dir, pykavro, prop, calls, warm_up, check):
    peer, port = start_replay_peer(build_dir, prop)
    path = f"TEST/BENCH/LOC/{prop}"
    raw = CppSide(build_dir, "raw", port, path)
    address = f"kavrozmq://127.0.0.1:{port}/{path}"
    try:
        assert check(pykavro.read(address)["data"]), f"unexpected {prop} value"
        raw.run(warm_up)
        for _ in range(warm_up):
            pykavro.read(address)
        results = interleaved({
            "raw": lambda: raw.run(calls),
            "read": lambda: python_side(lambda: pykavro.read(address), calls),
        }, ROUNDS)
    finally:
        raw.stop()
        stop(peer)
    raw_times = [r[0] for r in results["raw"]]
    read_times = [r[0] for r in results["read"]]
    return raw_times, read_times, [t / base for t, base in zip(read_times, raw_times)]


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    met = True
    for prop, calls, warm_up, check, target in CASES:
        raw_times, read_times, ratios = compare(build_dir, pykavro, prop, calls, warm_up, check)
        case_met = statistics.median(ratios) <= target
        met = met and case_met
        print(f"{prop:8s} raw transfer:  {spread(raw_times, ' us', 1)}")
        print(f"{'':8s} pykavro.read:  {spread(read_times, ' us', 1)}")
        print(f"{'':8s} read / raw:    {spread(ratios)} (target: at most {target:g}) -> {verdict(case_met)}")
    return 0 if met else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
