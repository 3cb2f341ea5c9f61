"""read() of "IMAGE": raw 8- and 16-bit pixels, grayscale JPEG, and refused images."""

import numpy as np
import pytest

DEVICE = "TEST/ARRAYS/LOC"
PEER_MACROPULSE = 5000000000

MISCELLANEOUS_KEYS = [
    "width", "height", "aoi_width", "aoi_height", "x_start", "y_start", "hbin", "vbin", "bpp",
    "ebitpp", "source_format", "image_format", "frame", "event", "scale_x", "scale_y",
    "image_rotation", "fspare2", "fspare3", "fspare4", "ispare2", "ispare3", "ispare4", "length",
    "image_flags", "status"]


def address(peer, prop):
    return peer.address(prop, device=DEVICE)


def gray_ramp(width, height):
    """The peer's JPEG pattern (tests/zmq/jpeg_test_image.h)."""
    y, x = np.mgrid[0:height, 0:width]
    return (2 * x + y).astype(np.uint8)


def test_a_16_bit_image_reads_as_uint16_rows(pykavro, peer):
    result = pykavro.read(address(peer, "IMAGE"))
    data = result["data"]
    assert result["type"] == "IMAGE"
    assert data.dtype == np.uint16 and data.shape == (480, 640)
    assert data.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(data, (np.arange(480 * 640) % 65536).reshape(480, 640))
    misc = result["miscellaneous"]
    assert list(misc) == MISCELLANEOUS_KEYS
    assert misc == {
        "width": 640, "height": 480, "aoi_width": 640, "aoi_height": 480, "x_start": 1, "y_start": 2,
        "hbin": 3, "vbin": 4, "bpp": 2, "ebitpp": 12, "source_format": 6, "image_format": 0,
        "frame": 77,
        # The value's own event number wins over the header's (99), as its low 32 bits.
        "event": PEER_MACROPULSE % 2**32,
        "scale_x": 0.5, "scale_y": 0.25, "image_rotation": 90.0, "fspare2": 1.5, "fspare3": 2.5,
        "fspare4": 3.5, "ispare2": 5, "ispare3": 6, "ispare4": 7, "length": 614400, "image_flags": 1,
        "status": 3}


def test_raw_pixels_keep_their_values_while_the_array_lives(pykavro, peer):
    # The array holds the read value's own pixel storage: later reads and the release of
    # the other results must not touch it, and it stays writable.
    expected = (np.arange(480 * 640) % 65536).reshape(480, 640)
    first = pykavro.read(address(peer, "IMAGE"))["data"]
    assert not first.flags["OWNDATA"] and first.base is not None
    for _ in range(3):
        other = pykavro.read(address(peer, "IMAGE"))["data"]
        other[:] = 0
        del other
    np.testing.assert_array_equal(first, expected)
    first[0, 0] = 7
    view = first[1:]
    del first
    np.testing.assert_array_equal(view, expected[1:])


def test_an_8_bit_image_reads_as_uint8_rows(pykavro, peer):
    data = pykavro.read(address(peer, "IMAGE.8BIT"))["data"]
    assert data.dtype == np.uint8
    np.testing.assert_array_equal(data, [[0, 1, 2, 3], [250, 251, 252, 253]])


def test_a_grayscale_jpeg_decodes_to_its_pixels(pykavro, peer):
    result = pykavro.read(address(peer, "IMAGE.JPEG"))
    data = result["data"]
    # The decoded extents, not the header's 10 x 10 area of interest.
    assert data.dtype == np.uint8 and data.shape == (48, 64)
    assert np.abs(data.astype(int) - gray_ramp(64, 48)).max() <= 2
    assert result["miscellaneous"]["image_format"] == 5


def test_an_image_without_pixels_gives_an_empty_list(pykavro, peer):
    result = pykavro.read(address(peer, "IMAGE.EMPTY"))
    assert result["data"] == []
    assert list(result["miscellaneous"]) == MISCELLANEOUS_KEYS


@pytest.mark.parametrize("prop, message", [
    # The header promises 640 x 480 x 2 bytes, the value holds 1000.
    ("IMAGE.SHORT", "invalid image data"),
    ("IMAGE.JPEG.CUT", "invalid image data"),
    ("IMAGE.JPEG.RGB", "invalid image data"),
    ("IMAGE.FORMAT3", "image (3) type not supported yet"),
])
def test_refused_images(pykavro, peer, prop, message):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.read(address(peer, prop))
    assert raised.value.args == (message,)


def test_images_cannot_be_written(pykavro, peer):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.write(address(peer, "IMAGE"), np.zeros((480, 640), dtype=np.uint16))
    assert raised.value.args == ("IMAGE type not supported yet",)
    assert peer.sets() == []
