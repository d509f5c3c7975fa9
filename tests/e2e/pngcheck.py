"""A small PNG reader for the tests: checks the signature, every chunk's CRC, the header
and the compressed image data, and undoes the row filters, so a test can tell a complete
image of the right size from a truncated or malformed file."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


class PngError(ValueError):
    pass


class Image:
    def __init__(self, width, height, bit_depth, color_type, rows):
        self.width = width
        self.height = height
        self.bit_depth = bit_depth
        self.color_type = color_type
        self.rows = rows  # unfiltered scanlines, bytes each


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(raw, width, height, bpp, stride):
    rows = []
    prev = bytearray(stride)
    pos = 0
    for _ in range(height):
        if pos + 1 + stride > len(raw):
            raise PngError("image data too short")
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if kind == 0:
            pass
        elif kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                upleft = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + _paeth(left, prev[i], upleft)) & 0xFF
        else:
            raise PngError(f"unknown filter type {kind}")
        rows.append(bytes(line))
        prev = line
    if pos != len(raw):
        raise PngError("trailing image data")
    return rows


def decode(data, unfilter=True):
    """Decodes PNG bytes into an Image; raises PngError on any defect. With
    unfilter=False the rows are not reconstructed (faster for large images), but the
    decompressed size is still checked."""
    if not data.startswith(SIGNATURE):
        raise PngError("bad signature")
    pos = len(SIGNATURE)
    header = None
    idat = bytearray()
    seen_end = False
    while pos < len(data):
        if pos + 8 > len(data):
            raise PngError("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_bytes = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc_bytes) != 4:
            raise PngError("truncated chunk")
        if zlib.crc32(kind + body) & 0xFFFFFFFF != struct.unpack(">I", crc_bytes)[0]:
            raise PngError(f"bad CRC in {kind!r}")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            seen_end = True
            break
    if header is None or not seen_end:
        raise PngError("missing IHDR or IEND")
    if pos != len(data):
        raise PngError("bytes after IEND")
    width, height, depth, color, _, _, interlace = header
    if interlace != 0:
        raise PngError("interlaced images are not expected")
    if color not in CHANNELS:
        raise PngError(f"bad color type {color}")
    bits = CHANNELS[color] * depth
    stride = (width * bits + 7) // 8
    bpp = max(1, bits // 8)
    raw = zlib.decompress(bytes(idat))
    if len(raw) != height * (stride + 1):
        raise PngError("image data has the wrong size")
    rows = _unfilter(raw, width, height, bpp, stride) if unfilter else []
    return Image(width, height, depth, color, rows)


def decode_file(path, unfilter=True):
    with open(path, "rb") as f:
        return decode(f.read(), unfilter)
