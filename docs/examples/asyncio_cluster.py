from vorn import GCRA
from vorn.aio import AsyncRateLimiter, AsyncRedisClusterClient

client = AsyncRedisClusterClient.from_url("redis://redis-1:7000,redis-2:7000")
limiter = AsyncRateLimiter(client, GCRA(10, 1))


async def allowed(user: str) -> bool:
    return (await limiter.hit(user)).allowed
