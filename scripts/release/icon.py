"""The programs' icon, src/icon/lock.ico, rendered from src/icon/lock.svg
with the standard library alone, and read back.

The renderer knows the few shapes that the drawing uses: path (M, L, H, V, A
with circular arcs, and Z, absolute), rect (with rx) and circle, each filled
with one colour by the non-zero rule, painted in order. Each shape becomes
polygons; the coverage of every pixel is measured on 16 lines across it,
exactly along each line, and gives the pixel's alpha, so that edges are
smooth at every size.

Every size is stored as a PNG image, which Windows reads from an icon since
Vista: with eight sizes, bitmaps would more than double the programs.
"""

import math
import re
import struct
import zlib
from pathlib import Path
from xml.etree import ElementTree

from refusal import Refusal

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
SVG = "{http://www.w3.org/2000/svg}"
# Lines measured across each pixel, for the vertical part of its coverage.
LINES_PER_PIXEL = 16
# Straight segments for a full circle, enough for 256 pixels.
SEGMENTS_PER_TURN = 256

Point = tuple[float, float]
Pixels = list[bytearray]  # rows of RGBA


def _numbers(text: str) -> list[float]:
    return [float(number) for number in re.findall(r"-?\d+(?:\.\d+)?", text)]


def _arc(start: Point, end: Point, radius: float, large: bool, sweep: bool) -> list[Point]:
    """The points of a circular arc from start to end, as SVG's A command
    draws it (its implementation notes: from the end points to the centre)."""
    (x1, y1), (x2, y2) = start, end
    half_x, half_y = (x1 - x2) / 2, (y1 - y2) / 2
    radius = max(radius, math.hypot(half_x, half_y))
    squared = half_x ** 2 + half_y ** 2
    factor = math.sqrt(max(0.0, (radius ** 2 - squared) / squared))
    if large == sweep:
        factor = -factor
    centre_x = factor * half_y + (x1 + x2) / 2
    centre_y = -factor * half_x + (y1 + y2) / 2
    first = math.atan2(y1 - centre_y, x1 - centre_x)
    turn = math.atan2(y2 - centre_y, x2 - centre_x) - first
    if sweep and turn < 0:
        turn += 2 * math.pi
    elif not sweep and turn > 0:
        turn -= 2 * math.pi
    steps = max(2, math.ceil(abs(turn) / (2 * math.pi) * SEGMENTS_PER_TURN))
    return [(centre_x + radius * math.cos(first + turn * step / steps),
             centre_y + radius * math.sin(first + turn * step / steps))
            for step in range(1, steps + 1)]


def _path(data: str) -> list[list[Point]]:
    polygons, points, here = [], [], (0.0, 0.0)
    for command, arguments in re.findall(r"([MLHVAZ])([^MLHVAZ]*)", data):
        values = _numbers(arguments)
        if command == "M":
            if points:
                polygons.append(points)
            here = (values[0], values[1])
            points = [here]
        elif command == "L":
            here = (values[0], values[1])
            points.append(here)
        elif command == "H":
            here = (values[0], here[1])
            points.append(here)
        elif command == "V":
            here = (here[0], values[0])
            points.append(here)
        elif command == "A":
            radius, _, _, large, sweep, x, y = values
            points += _arc(here, (x, y), radius, bool(large), bool(sweep))
            here = (x, y)
        elif command == "Z":
            polygons.append(points)
            points = []
    if points:
        polygons.append(points)
    return polygons


def _rounded_rect(x: float, y: float, width: float, height: float,
                  radius: float) -> list[Point]:
    if radius <= 0:
        return [(x, y), (x + width, y), (x + width, y + height), (x, y + height)]
    right, bottom = x + width, y + height
    return [(x + radius, y), *_arc((right - radius, y), (right, y + radius), radius, False, True),
            *_arc((right, bottom - radius), (right - radius, bottom), radius, False, True),
            *_arc((x + radius, bottom), (x, bottom - radius), radius, False, True),
            *_arc((x, y + radius), (x + radius, y), radius, False, True)]


def _circle(x: float, y: float, radius: float) -> list[Point]:
    return [(x + radius * math.cos(2 * math.pi * step / SEGMENTS_PER_TURN),
             y + radius * math.sin(2 * math.pi * step / SEGMENTS_PER_TURN))
            for step in range(SEGMENTS_PER_TURN)]


def read_drawing(svg: Path) -> tuple[float, list[tuple[tuple[int, int, int], list]]]:
    """The width of the drawing's view box, and its shapes in painting order,
    each a colour and polygons."""
    root = ElementTree.parse(svg).getroot()
    _, _, width, height = _numbers(root.get("viewBox", ""))
    if width != height:
        raise Refusal(f"{svg}: an icon's view box is square")
    shapes = []
    for element in root.iter():
        kind = element.tag.removeprefix(SVG)
        number = {name: float(value) for name, value in element.attrib.items()
                  if re.fullmatch(r"-?\d+(\.\d+)?", value)}
        if kind == "path":
            polygons = _path(element.get("d"))
        elif kind == "rect":
            polygons = [_rounded_rect(number["x"], number["y"], number["width"],
                                      number["height"], number.get("rx", 0.0))]
        elif kind == "circle":
            polygons = [_circle(number["cx"], number["cy"], number["r"])]
        elif kind in ("svg", "title", "desc"):
            continue
        else:
            raise Refusal(f"{svg}: the renderer draws no <{kind}>")
        fill = element.get("fill", "")
        if not re.fullmatch(r"#[0-9a-fA-F]{6}", fill):
            raise Refusal(f"{svg}: each shape's fill is a colour #rrggbb, not {fill!r}")
        shapes.append((tuple(bytes.fromhex(fill[1:])), polygons))
    return width, shapes


def _coverage(polygons: list[list[Point]], size: int) -> list[list[float]]:
    """How much of each pixel the polygons cover, 0 to 1, by the non-zero
    rule."""
    edges = [(a, b) for polygon in polygons
             for a, b in zip(polygon, polygon[1:] + polygon[:1]) if a[1] != b[1]]
    cover = [[0.0] * size for _ in range(size)]
    weight = 1 / LINES_PER_PIXEL
    for row in range(size):
        line_cover = cover[row]
        for line in range(LINES_PER_PIXEL):
            y = row + (line + 0.5) * weight
            crossings = sorted(
                (a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]), 1 if b[1] > a[1] else -1)
                for a, b in edges if min(a[1], b[1]) <= y < max(a[1], b[1]))
            winding = 0
            for (x, direction), (next_x, _) in zip(crossings, crossings[1:] + [(0, 0)]):
                winding += direction
                if winding == 0:
                    continue
                left, right = max(x, 0.0), min(next_x, float(size))
                pixel = int(left)
                while pixel < right and pixel < size:
                    line_cover[pixel] += (min(right, pixel + 1) - max(left, pixel)) * weight
                    pixel += 1
    return cover


def render(svg: Path, size: int) -> Pixels:
    """The drawing at size by size pixels, RGBA rows, each shape painted over
    those before it."""
    width, shapes = read_drawing(svg)
    scale = size / width
    red, green, blue, alpha = ([[0.0] * size for _ in range(size)] for _ in range(4))
    for (r, g, b), polygons in shapes:
        scaled = [[(x * scale, y * scale) for x, y in polygon] for polygon in polygons]
        for y, row in enumerate(_coverage(scaled, size)):
            for x, amount in enumerate(row):
                amount = min(amount, 1.0)
                if amount <= 0:
                    continue
                # Premultiplied: the shape over what is there.
                keep = 1 - amount
                red[y][x] = r * amount + red[y][x] * keep
                green[y][x] = g * amount + green[y][x] * keep
                blue[y][x] = b * amount + blue[y][x] * keep
                alpha[y][x] = amount + alpha[y][x] * keep
    pixels = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            a = alpha[y][x]
            if a <= 0:
                row += b"\0\0\0\0"
                continue
            row += bytes(min(255, round(channel[y][x] / a)) for channel in (red, green, blue))
            row.append(min(255, round(a * 255)))
        pixels.append(row)
    return pixels


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + \
        struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def _paeth(left: int, up: int, corner: int) -> int:
    estimate = left + up - corner
    distances = (abs(estimate - left), abs(estimate - up), abs(estimate - corner))
    return (left, up, corner)[distances.index(min(distances))]


def _filtered(row: bytes, previous: bytes) -> bytes:
    """The row with whichever of PNG's five filters leaves the smallest
    differences, as encoders usually choose."""
    def left(i):
        return row[i - 4] if i >= 4 else 0

    def corner(i):
        return previous[i - 4] if i >= 4 else 0
    candidates = [
        bytes(row),
        bytes((row[i] - left(i)) & 0xFF for i in range(len(row))),
        bytes((row[i] - previous[i]) & 0xFF for i in range(len(row))),
        bytes((row[i] - (left(i) + previous[i]) // 2) & 0xFF for i in range(len(row))),
        bytes((row[i] - _paeth(left(i), previous[i], corner(i))) & 0xFF
              for i in range(len(row))),
    ]
    costs = [sum(value if value < 128 else 256 - value for value in candidate)
             for candidate in candidates]
    best = costs.index(min(costs))
    return bytes([best]) + candidates[best]


def png(pixels: Pixels) -> bytes:
    """An 8-bit RGBA PNG of the rows."""
    previous = bytes(len(pixels[0]))
    data = b""
    for row in pixels:
        data += _filtered(bytes(row), previous)
        previous = bytes(row)
    header = struct.pack(">IIBBBBB", len(pixels[0]) // 4, len(pixels), 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + \
        _chunk(b"IDAT", zlib.compress(data, 9)) + _chunk(b"IEND", b"")


def write_icon(svg: Path, output: Path) -> None:
    """The .ico of the drawing at every size, each a PNG image."""
    images = [png(render(svg, size)) for size in SIZES]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, image in zip(SIZES, images):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                                 len(image), offset)
        offset += len(image)
    output.write_bytes(directory + b"".join(images))


def read_icon(data: bytes) -> list[tuple[int, bytes]]:
    """The images of an .ico, each with its size in pixels."""
    reserved, kind, count = struct.unpack_from("<HHH", data)
    if (reserved, kind) != (0, 1):
        raise Refusal("not an icon file")
    images = []
    for index in range(count):
        width, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data,
                                                                   6 + 16 * index)
        images.append((width or 256, data[offset:offset + length]))
    return images


def png_pixels(image: bytes) -> Pixels:
    """The RGBA rows of an 8-bit RGBA PNG, as png() writes them."""
    position, data, size = 8, b"", 0
    while position < len(image):
        length, kind = struct.unpack_from(">I4s", image, position)
        body = image[position + 8:position + 8 + length]
        if kind == b"IHDR":
            size = struct.unpack_from(">I", body)[0]
            if body[8:10] != b"\x08\x06":
                raise Refusal("not an 8-bit RGBA PNG")
        elif kind == b"IDAT":
            data += body
        position += 12 + length
    raw = zlib.decompress(data)
    stride = size * 4
    pixels, previous = [], bytearray(stride)
    for y in range(size):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            corner = previous[i - 4] if i >= 4 else 0
            row[i] = (row[i] + (0, left, previous[i], (left + previous[i]) // 2,
                                _paeth(left, previous[i], corner))[kind]) & 0xFF
        pixels.append(row)
        previous = row
    return pixels
