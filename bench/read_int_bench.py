"""pykavro.read and EqCall::get of an "INT" over ZeroMQ on loopback against the raw round trip
of the same frames, all against one kavro_replay_peer that answers every request with the
same prepared reply bytes.

Usage: /usr/bin/python3 bench/read_int_bench.py BUILD_DIR

Each round runs the three sides one after another (batches of calls; the first side moves on
each round) and gives one ratio per side against the raw round trip of that round; the
median and the spread of the rounds' ratios are reported, with the context switches per call
of each side (getrusage of its process). Targets: EqCall::get at most 1.3 x and pykavro.read
at most 1.6 x the raw round trip (medians), pykavro.read at most 2 voluntary context switches
per call above the raw side (all switches are printed too), and pykavro.read's processor
time per read (all threads of its process) at most 0.5 of the read's wall time. The exit
status is 1 when a target is missed.
"""

import os
import statistics
import sys

from bench_common import (COMPARISONS, CppSide, interleaved, python_side, spread, start_replay_peer,
                          stop, verdict)

# Short batches in many rounds: on a shared machine the load changes within seconds, and a
# ratio is only fair between batches that ran close together.
ROUNDS = 3 * COMPARISONS
CALLS = 600
WARM_UP_CALLS = 500
PATH = "TEST/BENCH/LOC/INT"
TARGET_EQCALL = 1.3
TARGET_READ = 1.6
TARGET_EXTRA_SWITCHES = 2.0
TARGET_CPU_SHARE = 0.5


def main(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import pykavro

    peer, port = start_replay_peer(build_dir, "INT")
    raw = CppSide(build_dir, "raw", port, PATH)
    eqcall = CppSide(build_dir, "eqcall", port, PATH)
    address = f"kavrozmq://127.0.0.1:{port}/{PATH}"
    try:
        assert pykavro.read(address)["data"] == 42
        for _ in range(WARM_UP_CALLS):
            pykavro.read(address)
        raw.run(WARM_UP_CALLS)
        eqcall.run(WARM_UP_CALLS)
        results = interleaved({
            "raw": lambda: raw.run(CALLS),
            "eqcall": lambda: eqcall.run(CALLS),
            "read": lambda: python_side(lambda: pykavro.read(address), CALLS),
        }, ROUNDS)
    finally:
        raw.stop()
        eqcall.stop()
        stop(peer)

    times = {side: [r[0] for r in rows] for side, rows in results.items()}
    switches = {side: [r[1] + r[2] for r in rows] for side, rows in results.items()}
    voluntary = {side: [r[1] for r in rows] for side, rows in results.items()}
    ratios = {side: [t / base for t, base in zip(times[side], times["raw"])] for side in ("eqcall", "read")}
    # Involuntary switches come from the machine's load (preemption); what the library adds
    # by its hand-over shows in the voluntary ones.
    extra = [s - base for s, base in zip(voluntary["read"], voluntary["raw"])]
    labels = {"raw": "raw ZeroMQ round trip", "eqcall": "EqCall::get", "read": "pykavro.read"}
    for side in ("raw", "eqcall", "read"):
        print(f"{labels[side]:22s} {spread(times[side], ' us')}")
        print(f"{'':22s} context switches per call {spread(switches[side])}, "
              f"of them voluntary {statistics.median(voluntary[side]):.2f}")
        print(f"{'':22s} processor time per call {spread([r.cpu_us for r in results[side]], ' us')}")
    met_eqcall = statistics.median(ratios["eqcall"]) <= TARGET_EQCALL
    met_read = statistics.median(ratios["read"]) <= TARGET_READ
    met_switches = statistics.median(extra) <= TARGET_EXTRA_SWITCHES
    share = [r.cpu_us / r.us for r in results["read"]]
    met_share = statistics.median(share) <= TARGET_CPU_SHARE
    print(f"EqCall::get / raw:     {spread(ratios['eqcall'])} "
          f"(target: at most {TARGET_EQCALL:g}) -> {verdict(met_eqcall)}")
    print(f"pykavro.read / raw:    {spread(ratios['read'])} "
          f"(target: at most {TARGET_READ:g}) -> {verdict(met_read)}")
    print(f"voluntary read - raw:  {spread(extra)} "
          f"(target: at most {TARGET_EXTRA_SWITCHES:g}) -> {verdict(met_switches)}")
    print(f"read processor / wall: {spread(share)} "
          f"(target: at most {TARGET_CPU_SHARE:g}) -> {verdict(met_share)}")
    return 0 if met_eqcall and met_read and met_switches and met_share else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
