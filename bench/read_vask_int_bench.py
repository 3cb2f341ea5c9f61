"""pykavro.read of a vask INT from the test front end (vask_test_fec) and from the engine test
server (vask_test_server) on loopback, each against a raw UDP client sending the same request
bytes to the same server.

Usage: /usr/bin/python3 bench/read_vask_int_bench.py BUILD_DIR

The Python call's own cost is measured in the same run as in read_int_bench: pykavro.read of
a ZeroMQ INT minus the raw ZeroMQ round trip of the same frames, each the median call of its
batch. Each round runs the six sides one after another (the first side moves on each round).
Targets per server and round: the read's wall time at most 1.6 x the raw client's + that cost,
and the calling process's processor time per read at most 1.5 x the raw client's (printed
also without the Python call's processor cost, for information). Printed per side and per
call: the median and spread of the rounds' times, the voluntary and involuntary context
switches and the processor time of the calling process and of the server process (the front
end or the engine server for the vask sides, the replay peer for the ZeroMQ ones), and the
calling process's processor time over the call's wall time. System calls are counted by hand
(strace -c -f on both processes). A side whose figures are negative or spread over 3 x their
median is reported as unusable, never as a result. The exit status is 1 when a target is
missed or cannot be judged.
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
TARGET_WALL = 1.6
TARGET_PROCESSOR = 1.5
TARGET_EXTRA_SWITCHES = 2.0
TARGET_CPU_SHARE = 0.5
ENGINE_ADDRESS = "vask:/CTX/ENG/DEV1/ECHO"
ENGINE_ECHO = 4711  # what the engine test server's ECHO answers until written


def main(build_dir):
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(source_dir, "tests", "python"))
    import vask_front_end

    with tempfile.TemporaryDirectory(prefix="vask-bench.") as root:
        home = use_private_vask_home(root)
        fec = vask_front_end.start(os.path.join(build_dir, "tests", "vask_test_fec"), home)
        if fec is None:
            sys.exit("vask_test_fec did not start")
        served = vask_front_end.start_program([os.path.join(build_dir, "tests", "vask_test_server"), "--name",
                                               "TSTFEC", "--property", "ECHO:1:515:3"])
        if served is None:
            fec.stop()
            sys.exit("vask_test_server did not start")
        engine = vask_front_end.EngineServer(*served)
        vask_front_end.write_home(home, [("SRV", "TESTFEC", fec.offset), ("ENG", "TSTFEC", engine.offset)])
        sys.path.insert(0, os.path.join(build_dir, "python"))
        import pykavro

        peer, port = start_replay_peer(build_dir, "INT")
        zmq_address = f"kavrozmq://127.0.0.1:{port}/{ZMQ_PATH}"
        sides = []
        try:
            fec.answer("COUNTER", INT32, 1, (42).to_bytes(4, "little"))
            fec.answer("ECHO", INT32, 1, (ENGINE_ECHO).to_bytes(4, "little"))
            assert pykavro.read(VASK_ADDRESS)["data"] == 42
            assert pykavro.read(ENGINE_ADDRESS)["data"] == ENGINE_ECHO
            assert pykavro.read(zmq_address)["data"] == 42
            for _ in range(WARM_UP_CALLS):
                pykavro.read(VASK_ADDRESS)
                pykavro.read(ENGINE_ADDRESS)
                pykavro.read(zmq_address)

            def request_of(address):
                # The front end records what the client sends; the engine server is sent the
                # same bytes (the request names device, module and property, not the server).
                fec.command("clear")
                pykavro.read(address)
                return fec.records()[-1]

            echo = CppSide(build_dir, "udp", str(UDP_PORT_BASE + fec.offset), request_of(VASK_ADDRESS).hex())
            sides.append(echo)
            engine_echo = CppSide(build_dir, "udp", str(UDP_PORT_BASE + engine.offset),
                                  request_of("vask:/CTX/SRV/DEV1/ECHO").hex())
            sides.append(engine_echo)
            zmq_raw = CppSide(build_dir, "raw", port, ZMQ_PATH)
            sides.append(zmq_raw)
            for side in sides:
                side.run(WARM_UP_CALLS)

            def at_front_end(batch):
                # The front end keeps every request it gets; emptied before each batch, its
                # record keeping costs no fresh memory.
                fec.command("clear")
                return watching(fec.process.pid, batch, CALLS)

            results = interleaved({
                "echo": lambda: at_front_end(lambda: echo.run(CALLS)),
                "vask": lambda: at_front_end(lambda: python_side(lambda: pykavro.read(VASK_ADDRESS), CALLS)),
                "engine_echo": lambda: watching(engine.process.pid, lambda: engine_echo.run(CALLS), CALLS),
                "engine_vask": lambda: watching(engine.process.pid,
                                                lambda: python_side(lambda: pykavro.read(ENGINE_ADDRESS), CALLS),
                                                CALLS),
                "zmq_raw": lambda: watching(peer.pid, lambda: zmq_raw.run(CALLS), CALLS),
                "zmq_read": lambda: watching(peer.pid, lambda: python_side(lambda: pykavro.read(zmq_address), CALLS),
                                             CALLS),
            }, ROUNDS)
        finally:
            for side in sides:
                side.stop()
            stop(peer)
            engine.stop()
            fec.stop()

    times = {side: [r.us for r in rows] for side, rows in results.items()}
    # A difference of two round trips of over 100 us that lie within 15 us of each other: taken
    # from the batches' median calls, which a stray slow ZeroMQ exchange leaves as they are.
    python_cost = [read.median_us - raw.median_us for read, raw in zip(results["zmq_read"], results["zmq_raw"])]
    python_cpu = [read.cpu_us - raw.cpu_us for read, raw in zip(results["zmq_read"], results["zmq_raw"])]
    labels = {"echo": "raw UDP to the front end", "vask": "pykavro.read (front end)",
              "engine_echo": "raw UDP to the engine", "engine_vask": "pykavro.read (engine)",
              "zmq_raw": "raw ZeroMQ round trip", "zmq_read": "pykavro.read (ZeroMQ)"}
    for side in labels:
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
    print(f"{'Python call processor':26s} {spread(python_cpu, ' us')}")

    def judged(values, limit, counts=False):
        # Differences of switch counts may rightly be negative (a call that sleeps less than
        # the raw client); times and shares may not.
        return verdict(statistics.median(values) <= limit) if counts or usable(values) else "UNUSABLE"

    verdicts = []
    for name, vask, raw in (("front end", "vask", "echo"), ("engine", "engine_vask", "engine_echo")):
        reads, raws = results[vask], results[raw]
        targets = [TARGET_WALL * r + cost for r, cost in zip(times[raw], python_cost)]
        ratios = [v / t for v, t in zip(times[vask], targets)]
        processor = [v.cpu_us / r.cpu_us for v, r in zip(reads, raws)]
        processor_without_python = [(v.cpu_us - cpu) / r.cpu_us for v, r, cpu in zip(reads, raws, python_cpu)]
        extra_caller = [v.voluntary - r.voluntary for v, r in zip(reads, raws)]
        extra_server = [v.server.voluntary - r.server.voluntary for v, r in zip(reads, raws)]
        share = [r.cpu_us / r.us for r in reads]
        judged_now = [judged(ratios, 1), judged(processor, TARGET_PROCESSOR),
                      judged(extra_caller, TARGET_EXTRA_SWITCHES, True),
                      judged(extra_server, TARGET_EXTRA_SWITCHES, True), judged(share, TARGET_CPU_SHARE)]
        verdicts += judged_now
        print(f"{name}:")
        print(f"  target {TARGET_WALL:g} x raw + cost:    {figures(targets, ' us')}")
        print(f"  read / target:             {figures(ratios)} (target: at most 1) -> {judged_now[0]}")
        print(f"  caller processor / raw:    {figures(processor)} (target: at most {TARGET_PROCESSOR:g}) "
              f"-> {judged_now[1]}")
        print(f"  the same without the Python call's processor: {spread(processor_without_python)}")
        print(f"  voluntary read - raw, caller: {spread(extra_caller)} "
              f"(target: at most {TARGET_EXTRA_SWITCHES:g}) -> {judged_now[2]}")
        print(f"  voluntary read - raw, server: {spread(extra_server)} "
              f"(target: at most {TARGET_EXTRA_SWITCHES:g}) -> {judged_now[3]}")
        print(f"  read processor / wall:     {figures(share)} (target: at most {TARGET_CPU_SHARE:g}) "
              f"-> {judged_now[4]}")
    return 0 if all(v == "met" for v in verdicts) else 1

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
