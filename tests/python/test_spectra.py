"""read() and write() of "SPECTRUM" and read() of "GSPECTRUM"."""

import numpy as np
import pytest

DEVICE = "TEST/ARRAYS/LOC"


def address(peer, prop):
    return peer.address(prop, device=DEVICE)


def test_spectrum_x_values_come_from_start_and_increment(pykavro, peer):
    result = pykavro.read(address(peer, "SPECTRUM"))
    data = result["data"]
    assert result["type"] == "SPECTRUM"
    assert data.dtype == np.float32 and data.shape == (5, 2)
    np.testing.assert_array_equal(data, [[10, 1], [10.5, 2], [11, 3], [11.5, 4], [12, 5]])
    assert list(result["miscellaneous"].items()) == [
        ("comment", "spectrum comment"), ("timestamp", 1700000123), ("status", 7), ("start", 10.0),
        ("incr", 0.5)]


def test_an_empty_spectrum_has_shape_0_by_2(pykavro, peer):
    data = pykavro.read(address(peer, "SPECTRUM.EMPTY"))["data"]
    assert data.dtype == np.float32 and data.shape == (0, 2)


def test_grouped_spectrum_adds_the_group_increment_per_group(pykavro, peer):
    result = pykavro.read(address(peer, "GSPECTRUM"))
    np.testing.assert_array_equal(result["data"][:, 0], [0, 1, 2, 13, 14, 15])
    np.testing.assert_array_equal(result["data"][:, 1], [1, 2, 3, 4, 5, 6])
    misc = result["miscellaneous"]
    # Mask bits 0 and 24 announce exactly "stat_min" (float) and "stat_tm0" (int).
    assert list(misc.items()) == [
        ("comment", "grouped"), ("timestamp", 1700000123), ("status", 4), ("start", 0.0), ("incr", 1.0),
        ("groups", 2), ("groupsize", 3), ("groupincr", 10.0), ("stat_mask", (1 << 24) | 1),
        ("stat_min", 1.5), ("stat_tm0", 42)]
    assert type(misc["stat_min"]) is float and type(misc["stat_tm0"]) is int


def test_grouped_spectrum_without_group_size_has_no_data(pykavro, peer):
    result = pykavro.read(address(peer, "GSPECTRUM.NOSIZE"))
    assert result["data"] == []
    assert result["miscellaneous"]["stat_mask"] == 0
    assert "stat_min" not in result["miscellaneous"]


def test_a_shorter_write_keeps_the_remaining_samples_and_the_axis(pykavro, peer):
    assert pykavro.write(address(peer, "SPECTRUM"), [7, 8.5, np.float32(9)]) is None
    assert [s["type"] for s in peer.sets()] == ["SPECTRUM"]
    result = pykavro.read(address(peer, "SPECTRUM"))
    np.testing.assert_array_equal(result["data"], [[10, 7], [10.5, 8.5], [11, 9], [11.5, 4], [12, 5]])
    assert result["miscellaneous"]["comment"] == "spectrum comment"


def test_a_longer_write_needs_allow_resizing(pykavro, peer):
    with pytest.raises(pykavro.PyKavroException, match="^wrong input data size$"):
        pykavro.write(address(peer, "SPECTRUM"), list(range(6)))
    assert peer.sets() == []
    pykavro.write(address(peer, "SPECTRUM"), list(range(6)), allow_resizing=True)
    np.testing.assert_array_equal(pykavro.read(address(peer, "SPECTRUM"))["data"][:, 1], range(6))


@pytest.mark.parametrize("prop, data, error, message", [
    ("SPECTRUM", [1.0, "x"], TypeError, None),
    ("SPECTRUM", [], "PyKavroException", "wrong input data size"),
    ("SPECTRUM", 3.0, "PyKavroException", "wrong input data format"),
    ("GSPECTRUM", [1.0], "PyKavroException", "GSPECTRUM type not supported yet"),
])
def test_refused_spectrum_writes_send_nothing(pykavro, peer, prop, data, error, message):
    expected = getattr(pykavro, error) if isinstance(error, str) else error
    with pytest.raises(expected) as raised:
        pykavro.write(address(peer, prop), data)
    if message is not None:
        assert raised.value.args == (message,)
    assert peer.sets() == []
