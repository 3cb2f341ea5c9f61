"""The vask peers of the Python tests and the vask read benchmark, each a process steered over
its standard input, and the vask home that leads a client to them: the engine test server
(vask_test_server) as server ENG, the test front end (vask_test_fec), whose requests the
benchmark replays, as server SRV, both of context CTX. Imports no pykavro: the home must be
written before the module's vask client starts."""

import os
import subprocess

START_SECONDS = 10


class Peer:
    """A peer program steered by command lines, each answered by one line."""

    def __init__(self, process, offset):
        self.process = process
        self.offset = offset

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class FrontEnd(Peer):
    """A running vask_test_fec: its answer table and the requests it received."""

    def command(self, line):
        reply = self.ask(line)
        assert reply == "ok", reply

    def answer(self, prop, fmt, elements, data):
        self.command(f"set - {prop.encode().hex()} {fmt} {elements} 0 {data.hex()} - 0 0 0")

    def records(self):
        """The raw bytes of every request received so far."""
        self.process.stdin.write("records\n")
        self.process.stdin.flush()
        raw = []
        for line in iter(self.process.stdout.readline, ""):
            fields = line.split()
            if fields == ["end"]:
                return raw
            raw.append(bytes.fromhex(fields[2]))
        raise AssertionError("the front end ended")


class EngineServer(Peer):
    """A running vask_test_server: a server of this library with one module, answering from
    its registry what a server says about itself, and the values a test gives its
    properties."""

    def values(self, prop, fmt, data):
        """The values the property answers from now on (format as its code, e.g. 517), and
        keeps when written."""
        reply = self.ask(f"values {prop} {fmt} 0 {data.hex()}")
        assert reply == "ok", reply


def write_home(home, fecs):
    """The vask home that leads the client to the servers: (server, FEC name, port offset)."""
    os.makedirs(os.path.join(home, "cache"), exist_ok=True)
    with open(os.path.join(home, "eqpdbase.csv"), "w", encoding="ascii") as eqp:
        eqp.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n")
        for server, fec_name, _ in fecs:
            eqp.write(f"{server},{fec_name},TSTEQM,CTX,\n")
    with open(os.path.join(home, "fecaddr.csv"), "w", encoding="ascii") as fec:
        fec.write("FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\n")
        for _, fec_name, offset in fecs:
            fec.write(f"{fec_name},127.0.0.1,{offset},7,MODERN\n")


def start_program(arguments):
    """A peer program and the port offset it prints first; None when it did not start."""
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline().split()
    if len(first) != 2 or first[0] != "offset":
        process.kill()
        process.wait()
        return None
    return process, int(first[1])


def start(fec_program, home):
    """Starts the test front end and writes the vask home for it; None when it did not start."""
    started = start_program([fec_program])
    if not started:
        return None
    front_end = FrontEnd(*started)
    write_home(home, [("SRV", "TESTFEC", front_end.offset)])
    return front_end


def start_engine(server_program, home, properties):
    """Starts the engine test server with its properties (NAME:COUNT:FORMAT:ACCESS[:DESCRIPTION])
    and writes the vask home for it; None when it did not start."""
    arguments = [server_program, "--name", "TSTFEC"]
    for prop in properties:
        arguments += ["--property", prop]
    served = start_program(arguments)
    if not served:
        return None
    engine = EngineServer(*served)
    write_home(home, [("ENG", "TSTFEC", engine.offset)])
    return engine
