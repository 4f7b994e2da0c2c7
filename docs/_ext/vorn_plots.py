"""Plots of the site, made when it is built: each rule's admissions under
the demo's burst (a run of the demo on a private redis-server) and the
benchmark figures recorded in bench/results/.

Every figure is written to docs/_generated/ before Sphinx reads the pages
(the folder is not in git); a page shows one with ``{image}``.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import bench_figures  # noqa: E402
import demo_figure  # noqa: E402

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent
OUT = DOCS / "_generated"
RESULTS = DOCS.parent / "bench" / "results"


def make_figures(app: Any) -> None:
    OUT.mkdir(exist_ok=True)
    demo_figure.write(OUT / "demo-admissions.svg")
    bench_figures.write_all(RESULTS, OUT)


def setup(app: Any) -> dict[str, Any]:
    app.connect("builder-inited", make_figures)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
