from helpers import client_ports


def test_fixtures_work(make_client, r, monitor):
    with monitor() as m:
        c = make_client(pool_size=2)
        assert c.ping() == "PONG"
        seen = m.stop()
    assert [args for _, args in seen] == [[b"PING"]]
    assert len(client_ports(r)) == 2
