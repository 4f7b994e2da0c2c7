"""Each rule's admissions, second by second, under the demo's burst: the
default run of ``vorn demo`` (20 clients, calm 0.5x, spike 3x, steady 1.2x
of one limit of 10 per second), made on a private redis-server."""

from __future__ import annotations

import io
from pathlib import Path

import matplotlib.pyplot as plt

from vorn import RedisClient
from vorn._local_server import PrivateRedis
from vorn.demo import LABELS, DemoConfig, make_requests, run


def admissions() -> tuple[DemoConfig, list[int], dict[str, list[int]]]:
    """The demo's offered requests per second and each rule's admitted ones."""
    cfg = DemoConfig()
    requests = make_requests(cfg)
    with PrivateRedis() as server:
        with RedisClient.from_url(f"redis://{server.host}:{server.port}") as client:
            results = run(client, cfg, requests, io.StringIO(), progress=False)
    offered = [0] * cfg.seconds
    for t, _ in requests:
        offered[min(t // 1000, cfg.seconds - 1)] += 1
    return cfg, offered, {LABELS[r.name]: r.per_second for r in results}


def write(path: Path) -> None:
    cfg, offered, admitted = admissions()
    seconds = range(cfg.seconds)
    fig, axes = plt.subplots(len(admitted), 1, figsize=(8, 7), sharex=True, sharey=True)
    for ax, (label, series) in zip(axes, admitted.items()):
        ax.bar(seconds, offered, width=0.9, color="#d0d4db", label="offered")
        ax.bar(seconds, series, width=0.9, color="#2b6cb0", label="admitted")
        ax.axhline(cfg.limit / cfg.period, color="#c53030", linewidth=1.2, linestyle="--", label="limit 10/s")
        ax.set_title(f"{label}: {sum(series)} of {sum(offered)} admitted", fontsize=10, loc="left")
        ax.set_ylabel("requests")
        ax.spines[["top", "right"]].set_visible(False)
    axes[0].legend(loc="upper right", fontsize=8, ncols=3, frameon=False)
    axes[-1].set_xlabel("second of the run (calm 0-9, spike 10-19, steady 20-29)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
