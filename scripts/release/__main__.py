"""What the build and scripts/verify do with release files: write the build's
record, attach a committed signature to a file just built, make the ZIP, the
MSI and their SHA256SUMS, and check a download against this checkout's build.

    release record OUTPUT SOURCE_DIR SIGNERS_RECORD|-
    release signed UNSIGNED SIGNATURE|- OUTPUT RECORD
    release zip OUTPUT SOURCE_DIR RECORD TOP NAME=FILE...
    release msi OUTPUT SOURCE_DIR RECORD WXS VERSION DESCRIPTION FILE...
    release linked OUTPUT MEMBERS_LIST MAP...
    release bill OUTPUT RECORD LINKED VERSION IMAGE... -- PACKAGE...
    release sums OUTPUT FILE...
    release verify FILE BUILD_DIR SIGNERS_RECORD
    release manifests RELEASE_DIR BASE_URL HOMEPAGE|- LATEST_URL|-
    release import OUTPUT_DIR timestamped|untimestamped BUILT... -- SIGNED...
    release signer FILE

The ZIP and the MSI carry the date in the build's RECORD, which is the
signer's where the build attaches signatures (SIGNERS_RECORD).

The standard library, osslsigncode where a signature is involved, and wixl,
msibuild, msiinfo and faketime for the MSI.
"""

import sys

# Run from the sources: no compiled modules left beside them.
sys.dont_write_bytecode = True

from pathlib import Path  # noqa: E402

from bill_of_materials import make_bill  # noqa: E402
from imported import import_signed  # noqa: E402
from linked import check_linked  # noqa: E402
from manifests import make_manifests  # noqa: E402
from msi_package import make_msi  # noqa: E402
from record import recorded_date, write_record  # noqa: E402
from refusal import Refusal  # noqa: E402
from signature import release, signer  # noqa: E402
from sums import write_sums  # noqa: E402
from verify import verify  # noqa: E402
from zip_package import make_zip  # noqa: E402


def main(command, *args):
    if command == "record":
        output, source, signers = args
        write_record(Path(output), Path(source), None if signers == "-" else Path(signers))
    elif command == "signed":
        unsigned, signature, output, record = args
        release(Path(unsigned), signature, Path(output), Path(record))
    elif command == "zip":
        output, source, record, top, *files = args
        make_zip(Path(output), recorded_date(Path(record), Path(source)), top,
                 {name: Path(path) for name, path in (file.split("=", 1) for file in files)})
    elif command == "msi":
        output, source, record, wxs, version, description, *files = args
        make_msi(Path(output), recorded_date(Path(record), Path(source)), Path(wxs), version,
                 description, [Path(file) for file in files])
    elif command == "linked":
        output, listing, *maps = args
        check_linked(Path(output), Path(listing), [Path(map_file) for map_file in maps])
    elif command == "bill":
        output, record, linked, version, *files = args
        split = files.index("--")
        make_bill(Path(output), Path(record), Path(linked), version,
                  [Path(file) for file in files[:split]],
                  [Path(file) for file in files[split + 1:]])
    elif command == "sums":
        output, *files = args
        write_sums(Path(output), [Path(file) for file in files])
    elif command == "verify":
        file, build, signers_record = args
        return 0 if verify(Path(file), Path(build), Path(signers_record)) else 1
    elif command == "import":
        output, timestamps, *files = args
        split = files.index("--")
        import_signed(Path(output), [Path(file) for file in files[:split]],
                      timestamps == "timestamped", [Path(file) for file in files[split + 1:]])
    elif command == "signer":
        found = signer(Path(args[0]))
        if found is None:
            return 1
        print(f"{found.subject}\t{found.expires}\t{found.timestamp or ''}")
    elif command == "manifests":
        folder, base_url, homepage, latest = args
        print(make_manifests(Path(folder), base_url, None if homepage == "-" else homepage,
                             None if latest == "-" else latest))
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except Refusal as refusal:
        sys.exit(f"release: {refusal}")
