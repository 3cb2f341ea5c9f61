"""read() and write() of the multi-dimensional arrays."""

import numpy as np
import pytest

DEVICE = "TEST/ARRAYS/LOC"


def address(peer, prop):
    return peer.address(prop, device=DEVICE)


def test_multi_dimensional_arrays_read_with_their_extents(pykavro, peer):
    double = pykavro.read(address(peer, "MDA_DOUBLE"))
    assert double["type"] == "MDA_DOUBLE"
    assert double["data"].dtype == np.float64
    np.testing.assert_array_equal(double["data"], np.arange(12).reshape(3, 4) * 0.5)
    assert double["miscellaneous"] == {"comment": "grid"}

    single = pykavro.read(address(peer, "MDA_FLOAT"))
    assert single["data"].dtype == np.float32
    np.testing.assert_array_equal(single["data"], np.arange(12, dtype=np.float32).reshape(2, 3, 2))
    assert single["miscellaneous"] == {"comment": "cube"}


@pytest.mark.parametrize("data", [
    np.arange(12, dtype=np.int32).reshape(3, 4),
    # Column-major input is written in row-major order all the same.
    np.asfortranarray(np.arange(12, dtype=np.float64).reshape(3, 4)),
    # A strided view.
    np.arange(24, dtype=np.float64).reshape(3, 8)[:, ::2] / 2,
])
def test_a_numpy_array_of_the_stored_shape_is_written(pykavro, peer, data):
    assert pykavro.write(address(peer, "MDA_DOUBLE"), data) is None
    (sent,) = peer.sets()
    assert sent["type"] == "MDA_DOUBLE"
    result = pykavro.read(address(peer, "MDA_DOUBLE"))
    np.testing.assert_array_equal(result["data"], data.astype(np.float64))
    # The comment and the extents are those of the stored value.
    assert result["miscellaneous"] == {"comment": "grid"}


def test_float_multi_dimensional_write(pykavro, peer):
    data = np.full((2, 3, 2), 0.1)
    pykavro.write(address(peer, "MDA_FLOAT"), data)
    np.testing.assert_array_equal(pykavro.read(address(peer, "MDA_FLOAT"))["data"], data.astype(np.float32))


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("data, resizing, message", [
    (np.zeros((4, 3)), False, "invalid numpy array shape"),
    (np.zeros(12), False, "invalid numpy array shape"),
    (np.zeros((3, 4, 1)), False, "invalid numpy array shape"),
    (np.zeros((3, 5)), True, "invalid numpy array shape"),
    ([[0.0] * 4] * 3, False, "invalid input numpy array"),
    (((0.0,) * 4,) * 3, False, "invalid input numpy array"),
    (np.zeros((3, 4)).view(Subclass), False, "invalid input numpy array"),
    (np.array(5.0), False, "invalid input numpy array"),
    (None, False, "invalid input numpy array"),
])
def test_refused_multi_dimensional_writes_send_nothing(pykavro, peer, data, resizing, message):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.write(address(peer, "MDA_DOUBLE"), data, allow_resizing=resizing)
    assert raised.value.args == (message,)
    assert peer.sets() == []


def test_an_element_type_numpy_cannot_cast_is_refused(pykavro, peer):
    with pytest.raises((TypeError, ValueError)):
        pykavro.write(address(peer, "MDA_DOUBLE"), np.array([["a"] * 4] * 3))
    assert peer.sets() == []
