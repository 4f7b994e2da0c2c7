"""Sphinx configuration of vorn's site (./dev docs builds it into build/docs/html)."""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

import vorn  # noqa: E402  (the installed package the site documents)

project = "vorn"
author = "vorn developers"
copyright = "vorn developers"
release = vorn.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "vorn_plots",
    "vorn_api_check",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns: list[str] = []


myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The docstrings write `name` for code: a link where the name is documented
default_role = "py:obj"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}

html_theme = "furo"
html_title = f"vorn {release}"
html_static_path = ["_static"]
html_favicon = "_static/favicon.svg"
# furo links no module index: none is made
html_domain_indices = False
html_show_sourcelink = False
