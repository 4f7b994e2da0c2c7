import asyncio

from vorn import GCRA
from vorn.aio import AsyncRateLimiter, AsyncRedisClient

client = AsyncRedisClient.from_url("redis://localhost:6379")
limiter = AsyncRateLimiter(client, GCRA(10, 1))  # 10 per second, bursts of 10


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """A line protocol: each line is a request, answered "ok" or "slow down"."""
    peer = writer.get_extra_info("peername")[0]
    try:
        while line := await reader.readline():
            decision = await limiter.hit(peer)
            writer.write(b"ok\n" if decision else f"slow down {decision.retry_after:.2f}\n".encode())
            await writer.drain()
    finally:
        writer.close()  # also when the server shuts down, which waits for every connection to close


async def main(port: int = 9000) -> None:
    async with client:
        server = await asyncio.start_server(handle, "127.0.0.1", port)
        async with server:
            await server.serve_forever()

if __name__ == "__main__":
    asyncio.run(main())
