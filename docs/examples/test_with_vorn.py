from vorn import RateLimiter, RedisClient
from vorn.testing import disabled


def test_login_is_limited(vorn_redis_url):
    client = RedisClient.from_url(vorn_redis_url)
    limiter = RateLimiter(client, "2/minute")
    assert [limiter.hit("ann").allowed for _ in range(3)] == [True, True, False]
    # start a key afresh: reset it on a limiter with the same rules (and prefix)
    limiter.reset("ann")
    assert limiter.hit("ann").allowed
    # enforcement off for a block, in every thread (a server under test runs in another)
    with disabled():
        assert all(limiter.hit("ann").allowed for _ in range(10))
    client.close()
