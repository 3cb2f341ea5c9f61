"""read() and write() of the one-dimensional arrays and the arrays of small records."""

import numpy as np
import pytest

DEVICE = "TEST/ARRAYS/LOC"


def address(peer, prop):
    return peer.address(prop, device=DEVICE)


READ_CASES = [
    ("A_SHORT", np.int16, [-3, 0, 300]),
    ("A_USHORT", np.uint16, [0, 65535]),
    ("A_BOOL", np.int32, [1, 0, 1]),
    ("A_INT", np.int32, [i * i - 5 for i in range(10)]),
    ("A_UINT", np.uint32, [4000000000, 1]),
    ("A_LONG", np.int64, [5000000000, -1]),
    ("A_ULONG", np.uint64, [18446744073709551615, 2]),
    ("A_FLOAT", np.float32, [0.5 * i for i in range(10)]),
    ("A_DOUBLE", np.float64, [1 / 3 + i for i in range(10)]),
    ("A_DOUBLE.EMPTY", np.float64, []),
    ("A_BYTE", np.uint8, [0, 1, 2, 127, 128, 200, 254, 255]),
]


@pytest.mark.parametrize("prop, dtype, values", READ_CASES)
def test_numeric_arrays_read_as_numpy_arrays(pykavro, peer, prop, dtype, values):
    result = pykavro.read(address(peer, prop))
    data = result["data"]
    assert type(data) is np.ndarray
    assert data.dtype == dtype
    assert data.shape == (len(values),)
    assert data.flags["C_CONTIGUOUS"] and data.flags["OWNDATA"]
    np.testing.assert_array_equal(data, np.array(values, dtype=dtype))
    assert result["type"] == prop.split(".")[0]
    if prop != "A_BYTE":
        assert result["miscellaneous"] == {}


def test_a_large_array_arrives_whole_in_an_array_of_its_own(pykavro, peer):
    # Its reply frame is the storage of the value read; the array read from it must still
    # be independent of later reads and writes.
    expected = np.arange(100000, dtype=np.float32) * np.float32(0.25)
    first = pykavro.read(address(peer, "A_FLOAT.LARGE"))["data"]
    second = pykavro.read(address(peer, "A_FLOAT.LARGE"))["data"]
    second[:] = -1
    assert first.dtype == np.float32 and first.flags["OWNDATA"]
    np.testing.assert_array_equal(first, expected)
    pykavro.write(address(peer, "A_FLOAT.LARGE"), expected[::-1])
    np.testing.assert_array_equal(pykavro.read(address(peer, "A_FLOAT.LARGE"))["data"], expected[::-1])
    np.testing.assert_array_equal(first, expected)


def test_byte_array_miscellaneous_holds_its_header(pykavro, peer):
    misc = pykavro.read(address(peer, "A_BYTE"))["miscellaneous"]
    assert list(misc.items()) == [("x_dim", 4), ("y_dim", 2), ("event", 7), ("timestamp", 9), ("option", 1)]


def test_record_arrays_read_as_lists(pykavro, peer):
    assert pykavro.read(address(peer, "A_TDS"))["data"] == [[1700000000, 1.5, 3], [1700000001, -2.5, 255]]
    assert pykavro.read(address(peer, "A_USTR"))["data"] == [
        [7, 1.5, -2.5, 1700000000, "first"], [-8, 0.25, 4.0, 1700000001, "second"], [0, 0.0, 0.0, 0, ""]]
    assert pykavro.read(address(peer, "A_XYZS"))["data"] == [
        [1, 1.0, 2.0, 3.0, "here"], [2, -1.0, -2.0, -3.0, "there"]]
    xy = pykavro.read(address(peer, "A_XY"))["data"]
    assert xy.dtype == np.float32 and xy.shape == (3, 2)
    np.testing.assert_array_equal(xy, [[0, 0], [1, 10], [2, 20]])


# (property, data written, allow_resizing, type sent, value read back)
WRITE_CASES = [
    ("A_DOUBLE", [1.5, 2.5], False, "A_DOUBLE", [1.5, 2.5]),
    ("A_DOUBLE", np.linspace(0, 1, 10), False, "A_DOUBLE", np.linspace(0, 1, 10)),
    # Accepted element by element, converted to float.
    ("A_FLOAT", np.arange(4, dtype=np.int64), False, "A_FLOAT", [0, 1, 2, 3]),
    ("A_FLOAT", (0.1, 1e40), False, "A_FLOAT", np.array([0.1, np.inf], dtype=np.float32)),
    ("A_BOOL", [True, False], False, "A_INT", [1, 0]),
    ("A_BYTE", [300, -1], False, "A_BYTE", [44, 255]),
    ("A_SHORT", [70000, -1], False, "A_SHORT", [4464, -1]),
    ("A_USHORT", [-1], False, "A_USHORT", [65535]),
    ("A_UINT", [-1, 2**32 + 5], False, "A_UINT", [4294967295, 5]),
    ("A_LONG", [2**64 - 1, 2**63], False, "A_LONG", [-1, -2**63]),
    ("A_ULONG", [-1], False, "A_ULONG", [2**64 - 1]),
    ("A_INT", np.arange(3, dtype=np.uint8), False, "A_INT", [0, 1, 2]),
    ("A_INT", list(range(11)), True, "A_INT", list(range(11))),
]


@pytest.mark.parametrize("prop, data, resizing, sent_type, read_back", WRITE_CASES)
def test_numeric_array_writes(pykavro, peer, prop, data, resizing, sent_type, read_back):
    assert pykavro.write(address(peer, prop), data, allow_resizing=resizing) is None
    (sent,) = peer.sets()
    assert sent["type"] == sent_type
    result = pykavro.read(address(peer, prop))
    assert result["type"] == sent_type
    np.testing.assert_array_equal(result["data"], np.array(read_back, dtype=result["data"].dtype))


def test_record_array_writes(pykavro, peer):
    pykavro.write(address(peer, "A_XY"), [[1, 2.5], (3.0, np.float32(4))])
    np.testing.assert_array_equal(pykavro.read(address(peer, "A_XY"))["data"], [[1, 2.5], [3, 4]])

    pykavro.write(address(peer, "A_XYZS"), [[9, 1.0, 2.0, 3.0, "päth"]])
    assert pykavro.read(address(peer, "A_XYZS"))["data"] == [[9, 1.0, 2.0, 3.0, "päth"]]

    # A float time is truncated toward zero; texts beyond 79 bytes are cut by the container.
    pykavro.write(address(peer, "A_USTR"), [[1, 2.0, 3.0, 4.9, "t" * 20], [-1, 0.5, 0.25, 5, "u" * 100]])
    assert pykavro.read(address(peer, "A_USTR"))["data"] == [
        [1, 2.0, 3.0, 4, "t" * 20], [-1, 0.5, 0.25, 5, "u" * 79]]
    assert [s["type"] for s in peer.sets()] == ["A_XY", "A_XYZS", "A_USTR"]


# (property, data, allow_resizing, exception, message); nothing may be sent.
REFUSED_WRITES = [
    ("A_DOUBLE", [0.0] * 11, False, "PyKavroException", "wrong input data size"),
    ("A_DOUBLE", [], True, "PyKavroException", "wrong input data size"),
    ("A_DOUBLE", 5.0, False, "PyKavroException", "wrong input data format"),
    ("A_DOUBLE", np.float64(5.0), False, "PyKavroException", "wrong input data format"),
    ("A_INT", [1, 2.5], False, TypeError, None),
    ("A_INT", ["1"], False, TypeError, None),
    ("A_SHORT", np.array([1.0]), False, TypeError, None),
    ("A_FLOAT", [1.0, "x"], False, TypeError, None),
    ("A_BYTE", [1, 2**70], False, OverflowError, None),
    ("A_XYZS", [[1, 2.0, 3.0, 4.0, "a"], [1, 2.0]], False, "PyKavroException", "wrong input data size"),
    ("A_XYZS", [5], False, "PyKavroException", "wrong input data format"),
    ("A_XYZS", [[1, 2.0, 3.0, 4.0, 5]], False, TypeError, "must be str, not int"),
    ("A_USTR", [[1, 2.0, 3.0, 4, b"bytes"]], False, TypeError, "must be str, not bytes"),
    # Record texts are zero-terminated: a NUL would cut them short.
    ("A_USTR", [[1, 2.0, 3.0, 4, "a\0b"]], False, "PyKavroException", "wrong input data format"),
    ("A_XYZS", [[1, 2.0, 3.0, 4.0, "ok"], [1, 2.0, 3.0, 4.0, "a\0b"]], False, "PyKavroException",
     "wrong input data format"),
    ("A_XY", [[1.0, "y"]], False, TypeError, None),
    ("A_TDS", [[1, 2.0, 3]], False, "PyKavroException", "A_TDS type not supported yet"),
    # Beyond the container's capacity for the type.
    ("A_DOUBLE", np.zeros(131073), True, "PyKavroException", "A_DOUBLE type not supported yet"),
]


@pytest.mark.parametrize("prop, data, resizing, error, message", REFUSED_WRITES)
def test_refused_array_writes_send_nothing(pykavro, peer, prop, data, resizing, error, message):
    expected = getattr(pykavro, error) if isinstance(error, str) else error
    with pytest.raises(expected) as raised:
        pykavro.write(address(peer, prop), data, allow_resizing=resizing)
    if message is not None:
        assert str(raised.value.args[0]) == message
    assert peer.sets() == []
