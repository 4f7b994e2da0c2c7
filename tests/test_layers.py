"""The native sources are layered: each folder under src/ includes headers only from its own folder and the
folders below it."""

from __future__ import annotations

import re
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
# Lowest first.
LAYERS = ["logging", "net", "client", "scripts", "cluster", "aio", "module"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def includes() -> list[tuple[str, str, str]]:
    """(file, its folder, the folder of a header it includes) for every quoted include under src/."""
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            folder = path.relative_to(SRC).parts[0]
            for included in INCLUDE.findall(path.read_text()):
                found.append((str(path.relative_to(SRC)), folder, included))
    return found


def test_every_source_folder_has_a_layer():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders <= set(LAYERS), f"give {sorted(folders - set(LAYERS))} a place in LAYERS"


def test_no_include_runs_upward():
    found = includes()
    assert found  # the pattern still matches how the sources include
    upward = [f"{file} includes {included}/" for file, folder, included in found
              if included not in LAYERS or LAYERS.index(included) > LAYERS.index(folder)]
    assert upward == []
