from vorn import RedisClient


def tls_client(url: str = "rediss://cache.internal:6380") -> RedisClient:
    """A client that checks the server against our CA and shows our own certificate."""
    return RedisClient.from_url(url, ssl_ca_certs="/etc/vorn/ca.pem",
                                ssl_certfile="/etc/vorn/client.pem", ssl_keyfile="/etc/vorn/client.key")
