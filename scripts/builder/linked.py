"""What the toolchain puts into an image: the archive members and objects
that the link took, read from the linker's map, each checked against the
committed list that names its Debian package and licence. The notices that
the release files carry are true only as long as nothing else is linked."""

import re
from pathlib import Path

from builder.refusal import Refusal

# Import stubs, which the import libraries make one of for each function,
# under numbers that change with their version: libuser32s00623.o, and the
# head and tail of each library, libuser32h.o and libuser32t.o.
IMPORT_STUB = re.compile(r"^lib\w+?(s\d+|h|t)\.o$")


def members_in_map(map_file: Path) -> set[str]:
    """The toolchain's members that the link took, as `archive(member)`, and
    the objects that it was given whole by their absolute paths (the
    program's own are named relative to the build folder)."""
    text = map_file.read_text(errors="replace")
    taken = set()
    for archive, member in re.findall(r"^(/\S+\.a)\(([^)]+)\)$", text, re.M):
        name = Path(archive).name
        taken.add(f"{name}(import stubs)" if IMPORT_STUB.match(member) else f"{name}({member})")
    taken.update(Path(loaded).name for loaded in re.findall(r"^LOAD (/\S+\.o)$", text, re.M))
    return taken


def read_members(listing: Path) -> dict[str, tuple[str, str]]:
    members = {}
    for line in listing.read_text().splitlines():
        line = line.split("#", 1)[0].rstrip()
        if line:
            member, package, licence = line.split("\t")
            members[member] = (package, licence)
    return members


def whole(member: str) -> bool:
    """An object that the link was given whole, such as the start-up object,
    rather than a member that it took from an archive."""
    return "(" not in member


def check_linked(output: Path, listing: Path, maps: list[Path]) -> None:
    """Writes the members that the images took, with their package and
    licence, sorted; refuses a member that the list does not name, and a map
    that shows no start-up object: every image enters through one, given to
    the link whole, so a map read without it is misread, and the check would
    pass what it cannot see."""
    known = read_members(listing)
    taken = set()
    for map_file in maps:
        members = members_in_map(map_file)
        if not any(whole(member) for member in members):
            raise Refusal(f"{map_file} shows no start-up object that the link took whole, "
                          "though every image takes one: the map is not read as the linker "
                          "wrote it, so what the image holds cannot be checked")
        taken |= members
    unknown = sorted(taken - set(known))
    if unknown:
        raise Refusal(
            f"the images link toolchain members that {listing} does not name: "
            f"{', '.join(unknown)}. Each brings its own licence: add it to that list, with "
            "its Debian package and licence, and its notice to the notices beside it, or "
            "keep it out of the images")
    output.write_text("".join(f"{member}\t{known[member][0]}\t{known[member][1]}\n"
                              for member in sorted(taken)))
