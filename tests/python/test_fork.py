"""A forked child reads through a client state of its own; the parent's goes on unchanged."""

import os
import time

CHILD_SECONDS = 20


def wait_for_child(pid):
    """The child's exit status; a child still running after CHILD_SECONDS is killed (None)."""
    end = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def read_in_child(pykavro, address):
    """Forks a child that reads address; its exit status and what it reported."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            report = repr(pykavro.read(address)["data"])
            status = 0
        except BaseException as error:  # everything must reach the parent, nothing may escape
            report = repr(error)
        finally:
            os.write(write_end, report.encode())
            os._exit(status)
    os.close(write_end)
    status = wait_for_child(pid)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read().decode()
    return status, report


def test_parent_and_forked_children_read_from_the_peer(pykavro, peer):
    address = peer.address("INT")
    assert pykavro.read(address)["data"] == 42

    assert read_in_child(pykavro, address) == (0, "42")
    assert pykavro.read(address)["data"] == 42
    # A second child inherits the same parent state and renews it the same way.
    assert read_in_child(pykavro, address) == (0, "42")
    assert pykavro.read(address)["data"] == 42
    assert len(peer.requests("get")) == 5
