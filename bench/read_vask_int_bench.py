"""pykavro.read of a vask INT from the test front end (vask_test_fec) on loopback against a
raw UDP client sending the same request bytes to the same front end.

Usage: /usr/bin/python3 bench/read_vask_int_bench.py BUILD_DIR

The Python call's own cost is measured in the same run as in read_int_bench: pykavro.read of
a ZeroMQ INT minus the raw ZeroMQ round trip of the same frames, each the median call of its
batch. Each round runs the four
sides one after another (the first side moves on each round); per round the target is
2 x echo + that cost. Printed per side and per call: the median and spread of the rounds'
times, the voluntary and involuntary context switches and the processor time of the calling
process and of the server process (the front end for the vask sides, the replay peer for the
ZeroMQ ones), and the calling process's processor time over the call's wall time. System calls
are counted by hand (strace -c -f on both processes). A side whose figures are negative or
spread over 3 x their median is reported as unusable, never as a result. The exit status is 1
when a target is missed or cannot be judged.
"""

import os
import statistics
import sys
import tempfile

from bench_common import (COMPARISONS, CppSide, figures, interleaved, python_side, spread, start_replay_peer, stop,
                          usable, use_private_vask_home, verdict, watching)

ROUNDS = 3 * COMPARISONS
CALLS = 400
WARM_UP_CALLS = 300
VASK_ADDRESS = "vask:/CTX/SRV/DEV/COUNTER"
ZMQ_PATH = "TEST/BENCH/LOC/INT"
INT32 = 515 - 512
UDP_PORT_BASE = 9003
TARGET_EXTRA_SWITCHES = 2.0
TARGET_CPU_SHARE = 0.5


def main(build_dir):
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(source_dir, "tests", "python"))
    import vask_front_end

    with tempfile.TemporaryDirectory(prefix="vask-bench.") as root:
        home = use_private_vask_home(root)
        fec = vask_front_end.start(os.path.join(build_dir, "tests", "vask_test_fec"), home)
        if fec is None:
            sys.exit("vask_test_fec did not start")
        sys.path.insert(0, os.path.join(build_dir, "python"))
        import pykavro

        peer, port = start_replay_peer(build_dir, "INT")
        zmq_address = f"kavrozmq://127.0.0.1:{port}/{ZMQ_PATH}"
        sides = []
        try:
            fec.answer("COUNTER", INT32, 1, (42).to_bytes(4, "little"))
            assert pykavro.read(VASK_ADDRESS)["data"] == 42
            assert pykavro.read(zmq_address)["data"] == 42
            for _ in range(WARM_UP_CALLS):
                pykavro.read(VASK_ADDRESS)
                pykavro.read(zmq_address)
            fec.command("clear")
            pykavro.read(VASK_ADDRESS)
            request = fec.records()[-1]
            echo = CppSide(build_dir, "udp", str(UDP_PORT_BASE + fec.offset), request.hex())
            sides.append(echo)
            zmq_raw = CppSide(build_dir, "raw", port, ZMQ_PATH)
            sides.append(zmq_raw)
            echo.run(WARM_UP_CALLS)
            zmq_raw.run(WARM_UP_CALLS)

            def at_front_end(batch):
                # The front end keeps every request it gets; emptied before each batch, its
                # record keeping costs no fresh memory.
                fec.command("clear")
                return watching(fec.process.pid, batch, CALLS)

            results = interleaved({
                "echo": lambda: at_front_end(lambda: echo.run(CALLS)),
                "vask": lambda: at_front_end(lambda: python_side(lambda: pykavro.read(VASK_ADDRESS), CALLS)),
                "zmq_raw": lambda: watching(peer.pid, lambda: zmq_raw.run(CALLS), CALLS),
                "zmq_read": lambda: watching(peer.pid, lambda: python_side(lambda: pykavro.read(zmq_address), CALLS),
                                             CALLS),
            }, ROUNDS)
        finally:
            for side in sides:
                side.stop()
            stop(peer)
            fec.stop()

    times = {side: [r.us for r in rows] for side, rows in results.items()}
    # A difference of two round trips of over 100 us that lie within 15 us of each other: taken
    # from the batches' median calls, which a stray slow ZeroMQ exchange leaves as they are.
    python_cost = [read.median_us - raw.median_us for read, raw in zip(results["zmq_read"], results["zmq_raw"])]
    targets = [2 * echo + cost for echo, cost in zip(times["echo"], python_cost)]
    ratios = [vask / target for vask, target in zip(times["vask"], targets)]
    labels = {"echo": "raw UDP to the front end", "vask": "pykavro.read (vask)", "zmq_raw": "raw ZeroMQ round trip",
              "zmq_read": "pykavro.read (ZeroMQ)"}
    for side in ("echo", "vask", "zmq_raw", "zmq_read"):
        rows = results[side]
        print(f"{labels[side]:26s} {figures(times[side], ' us')}")
        print(f"{'':26s} caller: voluntary {spread([r.voluntary for r in rows])}")
        print(f"{'':26s}         involuntary {spread([r.involuntary for r in rows])}")
        print(f"{'':26s}         processor {figures([r.cpu_us for r in rows], ' us')}")
        print(f"{'':26s}         processor / wall {figures([r.cpu_us / r.us for r in rows])}")
        print(f"{'':26s} server: voluntary {spread([r.server.voluntary for r in rows])}")
        print(f"{'':26s}         involuntary {spread([r.server.involuntary for r in rows])}")
        print(f"{'':26s}         processor {figures([r.server.cpu_us for r in rows], ' us')}")
    print(f"{'Python call cost':26s} {figures(python_cost, ' us')}")
    print(f"{'target 2 x echo + cost':26s} {figures(targets, ' us')}")

    def judged(values, limit, counts=False):
        # Differences of switch counts may rightly be negative (a call that sleeps less than
        # the raw client); times and shares may not.
        return verdict(statistics.median(values) <= limit) if counts or usable(values) else "UNUSABLE"

    extra_caller = [v.voluntary - e.voluntary for v, e in zip(results["vask"], results["echo"])]
    extra_server = [v.server.voluntary - e.server.voluntary for v, e in zip(results["vask"], results["echo"])]
    share = [r.cpu_us / r.us for r in results["vask"]]
    verdicts = [judged(ratios, 1), judged(extra_caller, TARGET_EXTRA_SWITCHES, True),
                judged(extra_server, TARGET_EXTRA_SWITCHES, True), judged(share, TARGET_CPU_SHARE)]
    print(f"vask read / target:        {figures(ratios)} (target: at most 1) -> {verdicts[0]}")
    print(f"voluntary vask - echo, caller: {spread(extra_caller)} "
          f"(target: at most {TARGET_EXTRA_SWITCHES:g}) -> {verdicts[1]}")
    print(f"voluntary vask - echo, server: {spread(extra_server)} "
          f"(target: at most {TARGET_EXTRA_SWITCHES:g}) -> {verdicts[2]}")
    print(f"vask read processor / wall: {figures(share)} (target: at most {TARGET_CPU_SHARE:g}) -> {verdicts[3]}")
    return 0 if all(v == "met" for v in verdicts) else 1

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
