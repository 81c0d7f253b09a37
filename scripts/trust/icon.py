"""Rendering src/icon/lock.ico from its drawing, src/icon/lock.svg, for
scripts/icon: librsvg draws each size as a PNG image, which Windows reads
from an icon since Vista (bitmaps of eight sizes would more than double the
programs), and icoutils packs them. A developer's tool for after a change
to the drawing: the build never runs it and takes the committed lock.ico,
so that another librsvg or zlib changes no byte of a release."""

import os
import tempfile
from pathlib import Path

from builder import running
from builder.refusal import Refusal
from builder.regular_file import regular_descriptor
from builder.shown import shown

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def run_tool(command: list) -> None:
    # What it says is the user's to read, where it says it.
    done = running.run(command, stdout=None, stderr=None)
    if done.returncode != 0:
        raise Refusal(f"{command[0]} failed (exit status {done.returncode})")


def make_icon(svg: Path, ico: Path) -> None:
    # Absolute, so that neither tool takes a name for an option.
    svg, ico = svg.absolute(), ico.absolute()
    # Said in one line, before librsvg says it in its own words or waits on
    # a named pipe.
    try:
        os.close(regular_descriptor(svg))
    except (OSError, Refusal) as error:
        why = error.strerror if isinstance(error, OSError) else error
        raise Refusal(f"{shown(svg)}: cannot be read: {why}")
    with tempfile.TemporaryDirectory() as work:
        images = []
        for size in SIZES:
            png = Path(work) / f"{size}.png"
            run_tool(["rsvg-convert", "--width", str(size), "--height", str(size),
                      "--format", "png", "--output", png, svg])
            images += ["--raw", png]
        made = Path(work) / "lock.ico"
        run_tool(["icotool", "--create", "--output", made, *images])
        data = made.read_bytes()
    print(written(ico, data))


def written(ico: Path, data: bytes) -> str:
    """Writes the icon, where it does not hold those bytes already, and says
    what it wrote, and what the file held where that differs: another
    librsvg draws and compresses otherwise, and a new icon changes the
    images that the build makes."""
    try:
        held = ico.read_bytes()
    except FileNotFoundError:
        held = None
    if held == data:
        return f"{shown(ico)}: {len(data):,} bytes, the same as it held: nothing written"
    # Written beside the icon and moved over it, so that a failed run
    # leaves the icon as it was.
    beside = ico.with_name(f"{ico.name}.new")
    beside.write_bytes(data)
    os.replace(beside, ico)
    if held is None:
        return f"{shown(ico)}: {len(data):,} bytes written"
    return (f"{shown(ico)}: {len(data):,} bytes written, which differ from the {len(held):,} "
            "that it held: the images that the build makes change with it")
