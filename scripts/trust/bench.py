"""Measuring lock.exe and lockw.exe under Wine, for scripts/bench: each
against a floor program that only calls LockWorkStation (bench/floor.cpp),
all beside the stand-in user32, which accepts at once; then the medians,
the ratios, and the sizes of the images and of the icon's images."""

import json
import os
import shutil
import statistics
import tempfile
from pathlib import Path

from builder.shown import shown
from trust.front import BUILD, PYTHON, ROOT, Failed, configure, one_build_at_a_time, run_step

PROGRAMS = {"floor": "floor/lock.exe", "lock": "lock/lock.exe", "lockw": "lockw/lockw.exe"}
RATIOS = {("lock", "floor"): "goal 1.05 or less", ("lockw", "floor"): "goal 1.05 or less",
          ("lockw", "lock"): "goal within a few per cent"}
# Debian's loader, without the launcher script before it.
LOADER = "/usr/lib/wine/wine"


def bench(rounds: int, runs: int) -> None:
    bench = BUILD / "bench"
    with one_build_at_a_time("bench"):
        configure()
        # The released images, as a user gets them.
        run_step(["cmake", "--build", "--preset", "release", "--target", "images",
                  "lock_floor", "standin_user32"])
    # Each program in a folder of its own, beside the stand-in. The floor is
    # named lock.exe, so that the prefix's setting for lock.exe gives it the
    # stand-in.
    for name in PROGRAMS:
        (bench / name).mkdir(parents=True, exist_ok=True)
        shutil.copy(BUILD / "tests" / "standin" / "user32.dll", bench / name)
    shutil.copy(BUILD / "lock.exe", bench / "lock")
    shutil.copy(BUILD / "lockw.exe", bench / "lockw")
    wine = shutil.which("wine")
    # A 32-bit prefix, as the tests' own.
    os.environ.update(WINE=wine, LOCK_WINE_PREFIXES=str(bench / "wineprefixes"),
                      WINEDEBUG="-all", WINEPREFIX=str(bench / "wineprefixes" / "win32"),
                      WINEARCH="win32", LOCALES=str(bench / "locales"))
    # No TMPDIR for Wine, whatever the user's, as for the tests: Debian 13's
    # wineserver aborts wherever it is set (tests/CMakeLists.txt).
    os.environ.pop("TMPDIR", None)
    # Wine's server and the program under test on one CPU: a round trip
    # between them then costs a switch rather than a wake-up on another CPU,
    # which is both slower and far less steady.
    pinned = ["taskset", "--cpu-list", str(os.cpu_count() - 1)]
    fixture = [PYTHON, ROOT / "tests" / "wine_fixture.py"]
    run_step([*pinned, *fixture, "start", "win32"])
    try:
        loader = LOADER if os.access(LOADER, os.X_OK) else wine
        for old in bench.glob("round-*.json"):
            old.unlink()
        # Wine's start-up is most of each time, and it drifts during a run:
        # the three alternate, in rounds, each of which gives ratios of its
        # own, and every other round in the reverse order.
        for round in range(1, rounds + 1):
            order = list(PROGRAMS) if round % 2 else list(reversed(PROGRAMS))
            commands = [part for name in order for part in
                        ("--command-name", name, f"{loader} '{bench / PROGRAMS[name]}'")]
            print(f"round {round} of {rounds}", flush=True)
            log = bench / "hyperfine.log"
            try:
                run_step([*pinned, "hyperfine", "--shell=none", "--style=none", "--warmup",
                          "3", "--runs", str(runs), "--export-json",
                          bench / f"round-{round}.json", *commands], log)
            except Failed:
                raise Failed(f"hyperfine failed: see {shown(log)}") from None
    finally:
        run_step([*fixture, "stop", "win32"])
    report(bench, [bench / f"round-{round}.json" for round in range(1, rounds + 1)])


def report(bench: Path, rounds: list[Path]) -> None:
    times = {name: [] for name in PROGRAMS}
    ratios = {pair: [] for pair in RATIOS}
    for path in rounds:
        median = {}
        for result in json.loads(path.read_text())["results"]:
            times[result["command"]] += result["times"]
            median[result["command"]] = result["median"]
        for top, bottom in RATIOS:
            ratios[top, bottom].append(median[top] / median[bottom])
    for name in PROGRAMS:
        print(f"{name:5} median {statistics.median(times[name]) * 1000:6.2f} ms"
              f" over {len(times[name])} runs")
    for (top, bottom), goal in RATIOS.items():
        values = ratios[top, bottom]
        print(f"ratio {top} / {bottom} {statistics.median(values):.3f} (median of "
              f"{len(values)} rounds; rounds from {min(values):.3f} to {max(values):.3f}; "
              f"{goal})")
    print("size  " + ", ".join(f"{name} {(bench / file).stat().st_size} bytes"
                              for name, file in PROGRAMS.items()))
    # The icon in both images, and each of its sizes: icotool names each
    # image that it takes out lock_PLACE_WIDTHxHEIGHTxDEPTH.png.
    icon = ROOT / "src" / "icon" / "lock.ico"
    with tempfile.TemporaryDirectory() as folder:
        run_step(["icotool", "--extract", "--output", folder, icon])
        images = sorted(Path(folder).iterdir(), key=lambda image: int(image.name.split("_")[1]))
        print(f"icon  {icon.stat().st_size} bytes: " + ", ".join(
            f"{image.name.split('_')[2].split('x')[0]} px {image.stat().st_size}"
            for image in images))
