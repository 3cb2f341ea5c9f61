"""pykavro.read of a vask INT from the test front end (vask_test_fec) on loopback against a
raw UDP echo of the same request bytes, answered with a reply of the front end's size.

Usage: /usr/bin/python3 bench/read_vask_int_bench.py BUILD_DIR

The Python call's own cost is measured in the same run as in read_int_bench: pykavro.read of
a ZeroMQ INT minus the raw ZeroMQ round trip of the same frames. Each round runs the four
sides one after another (the first side moves on each round); per round the target is
2 x echo + that cost. The medians of all sides and of the vask read against its target are
printed, with the voluntary context switches per call of each side's process; the exit
status is 1 when the median vask read exceeds the median target.
"""

import os
import statistics
import sys
import tempfile

from bench_common import COMPARISONS, CppSide, interleaved, python_side, spread, start_replay_peer, stop, verdict

ROUNDS = 3 * COMPARISONS
CALLS = 400
WARM_UP_CALLS = 300
VASK_ADDRESS = "vask:/CTX/SRV/DEV/COUNTER"
ZMQ_PATH = "TEST/BENCH/LOC/INT"
INT32 = 515 - 512
# The front end's answer to an INT read: response header, one delivery header, 4 data bytes.
REPLY_BYTES = 32 + 56 + 4


def use_private_vask_home(root):
    """The module's vask client is stand-alone and keeps its files under root; set before
    pykavro is imported, since the client starts as the module loads."""
    for sub in ("home", "cache", "fec"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.environ.update(VASK_STANDALONE="TRUE", FEC_ADDRESS="127.0.0.1",
                      VASK_HOME=os.path.join(root, "home") + "/", VASK_CACHE=os.path.join(root, "cache"),
                      FEC_HOME=os.path.join(root, "fec") + "/")
    for name in ("VASK_ENS", "CONTROLENS"):
        os.environ.pop(name, None)
    return os.environ["VASK_HOME"]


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
            echo = CppSide(build_dir, "udp", request.hex(), str(REPLY_BYTES))
            sides.append(echo)
            zmq_raw = CppSide(build_dir, "raw", port, ZMQ_PATH)
            sides.append(zmq_raw)
            echo.run(WARM_UP_CALLS)
            zmq_raw.run(WARM_UP_CALLS)

            def vask_batch():
                # The front end keeps every request it gets; emptied before each batch, its
                # record keeping costs no fresh memory, as the echo keeps nothing.
                fec.command("clear")
                return python_side(lambda: pykavro.read(VASK_ADDRESS), CALLS)

            results = interleaved({
                "echo": lambda: echo.run(CALLS),
                "vask": vask_batch,
                "zmq_raw": lambda: zmq_raw.run(CALLS),
                "zmq_read": lambda: python_side(lambda: pykavro.read(zmq_address), CALLS),
            }, ROUNDS)
        finally:
            for side in sides:
                side.stop()
            stop(peer)
            fec.stop()

    times = {side: [r[0] for r in rows] for side, rows in results.items()}
    python_cost = [read - raw for read, raw in zip(times["zmq_read"], times["zmq_raw"])]
    targets = [2 * echo + cost for echo, cost in zip(times["echo"], python_cost)]
    ratios = [vask / target for vask, target in zip(times["vask"], targets)]
    labels = {"echo": "raw UDP echo", "vask": "pykavro.read (vask)", "zmq_raw": "raw ZeroMQ round trip",
              "zmq_read": "pykavro.read (ZeroMQ)"}
    for side in ("echo", "vask", "zmq_raw", "zmq_read"):
        print(f"{labels[side]:24s} {spread(times[side], ' us')}")
        print(f"{'':24s} voluntary context switches per call "
              f"{statistics.median([r[1] for r in results[side]]):.2f}")
    print(f"{'Python call cost':24s} {spread(python_cost, ' us')}")
    print(f"{'target 2 x echo + cost':24s} {spread(targets, ' us')}")
    met = statistics.median(times["vask"]) <= statistics.median(targets)
    print(f"vask read / target:      {spread(ratios)} (target: at most 1) -> {verdict(met)}")
    return 0 if met else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
