import multiprocessing
import os

from vorn import GCRA, RateLimiter, RedisClient

# Built once, before the workers fork: each child drops the connections it
# inherited, unused, and opens its own on its first call.
client = RedisClient.from_url("redis://localhost:6379/0", pool_size=2)
limiter = RateLimiter(client, GCRA(50, 60))  # 50 a minute, shared by every worker


def worker(requests: int) -> int:
    return sum(bool(limiter.hit("tenant:7")) for _ in range(requests))


def main() -> int:
    with multiprocessing.get_context("fork").Pool(4) as pool:
        admitted = sum(pool.map(worker, [40] * 4))
    print(f"{os.getpid()}: 160 requests from 4 workers, {admitted} admitted")
    return admitted


if __name__ == "__main__":
    main()
