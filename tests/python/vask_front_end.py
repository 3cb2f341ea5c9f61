"""The engine test server (vask_test_server), a process steered over its standard input, and
the vask home that leads a client to it: server ENG of context CTX. Imports no pykavro: the
home must be written before the module's vask client starts."""

import os
import subprocess

START_SECONDS = 10


class EngineServer:
    """A running vask_test_server: a server of this library with one module, answering from
    its registry what a server says about itself, and the values a test gives its
    properties."""

    def __init__(self, process, offset):
        self.process = process
        self.offset = offset

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def values(self, prop, fmt, data):
        """The values the property answers from now on (format as its code, e.g. 517), and
        keeps when written."""
        reply = self.ask(f"values {prop} {fmt} 0 {data.hex()}")
        assert reply == "ok", reply

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def write_home(home, fecs):
    """The vask home that leads the client to the servers: (server, FEC name, port offset)."""
    os.makedirs(os.path.join(home, "cache"), exist_ok=True)
    with open(os.path.join(home, "eqpdbase.csv"), "w", encoding="ascii") as eqp:
        eqp.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n")
        for server, fec_name, _ in fecs:
            eqp.write(f"{server},{fec_name},TSTEQM,CTX,\n")
    with open(os.path.join(home, "fecaddr.csv"), "w", encoding="ascii") as fec:
        fec.write("FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\n")
        for _, fec_name, offset in fecs:
            fec.write(f"{fec_name},127.0.0.1,{offset},7\n")


def start_program(arguments):
    """A peer program and the port offset it prints first; None when it did not start."""
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline().split()
    if len(first) != 2 or first[0] != "offset":
        process.kill()
        process.wait()
        return None
    return process, int(first[1])


def start(server_program, home, properties):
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
