"""The performance page's plots, from the figures recorded in bench/results/.

One function per figure; each reads its file(s) and writes one SVG.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any

import matplotlib.pyplot as plt

BLUE, GREY, ORANGE, GREEN, RED, PURPLE = "#2b6cb0", "#a0aec0", "#dd6b20", "#38a169", "#c53030", "#805ad5"


def _number(text: str) -> float:
    return float(text.replace(",", ""))


def _tidy(ax: Any) -> None:
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="y", color="#e2e8f0", linewidth=0.8)
    ax.set_axisbelow(True)


def blocking(results: Path, out: Path) -> None:
    """bench/run.py: calls/s of one script call per system, 1 and 4 threads,
    in both CPU placements."""
    data = json.loads(results.read_text())
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.2), sharey=True)
    for ax, placement in zip(axes, ("pinned", "unpinned")):
        rows = data["placements"][placement]
        labels = [f"{r['system']}\n({r['threads']} thr.)" for r in rows]
        colours = [GREY if r["system"].startswith("redis-benchmark") else
                   BLUE if r["system"].startswith("vorn") else ORANGE for r in rows]
        ax.barh(range(len(rows)), [r["rps"] / 1000 for r in rows], color=colours)
        ax.set_yticks(range(len(rows)), labels, fontsize=7.5)
        ax.set_xlabel("thousand calls/s")
        ax.set_title(placement, fontsize=10)
        _tidy(ax)
        ax.grid(axis="x", color="#e2e8f0", linewidth=0.8)
    axes[0].invert_yaxis()  # the first row on top (the y axis is shared: once)
    fig.suptitle(f"One EVALSHA of the token bucket on loopback ({data['meta']['date']}): "
                 "vorn (blue), redis-py (orange), the wire (grey)", fontsize=10)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def latency(results: Path, out: Path) -> None:
    """bench/latency.py: calls/s through the delaying proxy by threads."""
    data = json.loads(results.read_text())
    rows = [r for r in data["rows"] if r["group"] == "proxy"]
    systems = {"redis-benchmark": GREY, "from_url": BLUE, "redis-py": ORANGE, "RedisClient()": PURPLE}
    fig, ax = plt.subplots(figsize=(7, 4))
    for system, colour in systems.items():
        points = sorted((r["threads"], r["rps"]) for r in rows if r["system"] == system)
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", color=colour, label=system)
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 4, 16], ["1", "4", "16"])
    ax.set_xlabel("threads (connections for redis-benchmark)")
    ax.set_ylabel("calls/s")
    ax.set_title(f"Through a proxy adding {data['proxy']['added_us']:.0f} µs per round trip", fontsize=10)
    ax.legend(frameon=False)
    _tidy(ax)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def _aio_rows(text: str) -> list[tuple[str, int, str, float]]:
    """(where, tasks, row, calls/s) of bench/aio.py's table."""
    out = []
    for line in text.splitlines():
        m = re.match(r"(proxy|loopback)\s+(\d+)\s+(.+?)\s{2,}([\d,]+)\s", line)
        if m:
            out.append((m[1], int(m[2]), m[3].strip(), _number(m[4])))
    return out


def asyncio_clients(results: Path, out: Path) -> None:
    """bench/aio.py: calls/s by tasks, through the proxy and on loopback."""
    rows = _aio_rows(results.read_text())
    series = {"vorn native": BLUE, "vorn executor": "#90cdf4", "redis.asyncio": ORANGE,
              "limits async+vorn": GREEN, "limits async+redis": "#f6ad55", "wire -c N": GREY}
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for ax, where in zip(axes, ("proxy", "loopback")):
        for name, colour in series.items():
            points = sorted((t, v) for w, t, n, v in rows if w == where and n == name)
            ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", color=colour, label=name)
        ax.set_xscale("log", base=2)
        ax.set_xticks([1, 16, 64, 256], ["1", "16", "64", "256"])
        ax.set_xlabel("tasks")
        ax.set_title("through the proxy (+0.5 ms)" if where == "proxy" else "loopback", fontsize=10)
        _tidy(ax)
    axes[0].set_ylabel("calls/s")
    axes[1].legend(frameon=False, fontsize=8)
    fig.suptitle("asyncio: AsyncRateLimiter.hit and its peers (a loaded machine: read the ratios)", fontsize=10)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def asyncio_cluster(results: Path, out: Path) -> None:
    """bench/aio_cluster.py: the asyncio cluster client next to one server and the executor path."""
    series: dict[str, list[tuple[int, float]]] = {}
    for line in results.read_text().splitlines():
        m = re.match(r"(async cluster|async single|executor cluster)\s+(\d+)\s+([\d,]+)\s", line)
        if m:
            series.setdefault(m[1], []).append((int(m[2]), _number(m[3])))
    colours = {"async cluster": BLUE, "async single": GREEN, "executor cluster": ORANGE}
    fig, ax = plt.subplots(figsize=(7, 4))
    for name, points in series.items():
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", color=colours[name], label=name)
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 16, 64, 256], ["1", "16", "64", "256"])
    ax.set_xlabel("tasks")
    ax.set_ylabel("hits/s")
    ax.set_title("asyncio on a 3-master cluster, one server, and the executor path", fontsize=10)
    ax.legend(frameon=False)
    _tidy(ax)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def web(results: Path, out: Path) -> None:
    """bench/web.py: requests/s and server CPU per request of each variant."""
    rows = []
    for line in results.read_text().splitlines():
        m = re.match(r"\s*(\S.*?)\s{2,}([\d,]+)\s+([\d.]+)\s+([\d,]+)\s+([\d.]+)$", line)
        if m and not line.startswith("variant"):
            rows.append((m[1].strip(), _number(m[2]), _number(m[4])))
    labels = [r[0] for r in rows]
    colours = [GREY, BLUE, "#90cdf4", ORANGE][: len(rows)]
    fig, axes = plt.subplots(1, 2, figsize=(10, 3.6), sharey=True)
    axes[0].barh(labels, [r[1] for r in rows], color=colours)
    axes[0].set_xlabel("requests/s (more is better)")
    axes[1].barh(labels, [r[2] for r in rows], color=colours)
    axes[1].set_xlabel("server CPU µs per request (less is better)")
    axes[0].invert_yaxis()
    for ax in axes:
        _tidy(ax)
        ax.grid(axis="x", color="#e2e8f0", linewidth=0.8)
    fig.suptitle("One uvicorn worker, a FastAPI route, wrk -c32 over loopback", fontsize=10)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def failover(cluster: Path, sentinel: Path, out: Path) -> None:
    """The failover windows: when a cluster's healthy masters' keys failed
    (full coverage on) and when the dead master's key was served again, per
    run; and Sentinel's window as the client sees it."""
    runs = [line.split("\t") for line in cluster.read_text().splitlines() if line and not line.startswith("#")]
    runs = [r for r in runs if r[2] == "1"]  # with a replica to promote
    runs.sort(key=lambda r: (r[0], int(r[1])))
    fig, (ax, bx) = plt.subplots(2, 1, figsize=(9, 7), gridspec_kw={"height_ratios": [3, 1]})
    for i, r in enumerate(runs):
        if r[4] != "-":
            ax.barh(i, float(r[5]) - float(r[4]), left=float(r[4]), color=RED, height=0.6)
        ax.plot(float(r[6]), i, marker="|", markersize=12, color="black")
    ax.set_yticks(range(len(runs)), [f"coverage {r[0]}, timeout {r[1]} ms" for r in runs], fontsize=7.5)
    ax.set_xlim(0, 3)
    ax.set_xlabel("seconds after the SIGKILL of a master")
    ax.set_title("Cluster, one replica per master, one run per row:\n"
                 "the healthy masters' keys failing (red), the dead master's key served again (|)", fontsize=9.5)
    _tidy(ax)
    rows = [line.split("\t") for line in sentinel.read_text().splitlines() if line and not line.startswith("#")]
    rows = [r for r in rows if r[2].startswith("SIGKILL to the first successful")]
    for i, r in enumerate(rows):
        median, low, high = float(r[3]), float(r[4]), float(r[5])
        bx.barh(i, high - low, left=low, color="#bee3f8", height=0.5)
        bx.plot(median, i, marker="o", color=BLUE)
    bx.set_yticks(range(len(rows)), [f"Sentinel, {r[0]} client" for r in rows], fontsize=7.5)
    bx.set_xlim(0, 3)
    bx.set_xlabel("seconds from the SIGKILL to the first successful decision (range of 8 runs, median dot)")
    _tidy(bx)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def write_all(results: Path, out: Path) -> None:
    blocking(results / "results.json", out / "bench-blocking.svg")
    latency(results / "latency.json", out / "bench-latency.svg")
    asyncio_clients(results / "aio.txt", out / "bench-asyncio.svg")
    asyncio_cluster(results / "aio_cluster.txt", out / "bench-asyncio-cluster.svg")
    web(results / "web.txt", out / "bench-web.svg")
    failover(results / "cluster_failover.txt", results / "sentinel.txt", out / "bench-failover.svg")
