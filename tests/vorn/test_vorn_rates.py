"""Rate strings: the grammar, the kinds they make, and limiters built from
them."""

from __future__ import annotations

import pytest

from vorn import GCRA, FixedWindow, RateLimiter, SlidingWindow, TokenBucket, parse_rules
from vorn.aio import AsyncRateLimiter

DAY = 86_400


@pytest.mark.parametrize("text, rules", [
    ("5/minute", [(5, 60)]),
    ("5 per minute", [(5, 60)]),
    ("5/MINUTES", [(5, 60)]),
    ("  5  /  Minute  ", [(5, 60)]),
    ("1 per second", [(1, 1)]),
    ("10 per 2 minutes", [(10, 120)]),
    ("10/2 hours", [(10, 7200)]),
    ("10/2hours", [(10, 7200)]),
    ("10 per second; 1000/day", [(10, 1), (1000, DAY)]),
    ("10/second,1000/day|5000/month", [(10, 1), (1000, DAY), (5000, 30 * DAY)]),
    ("3/year", [(3, 365 * DAY)]),
    ("2 per 3 years", [(2, 3 * 365 * DAY)]),
    # Django's shorthand
    ("5/m", [(5, 60)]),
    ("100/5m", [(100, 300)]),
    ("7/s; 20/h", [(7, 1), (20, 3600)]),
    ("1/D", [(1, DAY)]),
    ("1/10 s", [(1, 10)]),
])
def test_the_grammar(text, rules):
    assert parse_rules(text) == tuple(GCRA(count, period) for count, period in rules)


@pytest.mark.parametrize("kind, rule", [
    (None, GCRA(5, 60)), ("gcra", GCRA(5, 60)), ("token", TokenBucket(5, 60)), ("fixed", FixedWindow(5, 60)),
    ("sliding", SlidingWindow(5, 60)),
])
def test_the_kind_named_and_the_default(kind, rule):
    assert parse_rules("5/minute", kind) == (rule,)
    # the default: a burst of the count
    assert parse_rules("5/minute")[0].capacity == 5


@pytest.mark.parametrize("text, message", [
    ("", "rate string '' has an empty rate"),
    ("5/minute;", "rate string '5/minute;' has an empty rate"),
    ("5/minute;;1/day", "has an empty rate"),
    ("five/minute", "cannot read 'five/minute'; expected '<count>/<unit>'"),
    ("5", "cannot read '5'"),
    ("5/", "cannot read '5/'"),
    ("5 minute", "cannot read '5 minute'"),
    ("5/fortnight", "cannot read '5/fortnight'"),
    ("5 per m", "cannot read '5 per m'"),
    ("5persecond", "cannot read '5persecond'"),
    ("5/1.5 minutes", "cannot read '5/1.5 minutes'"),
    ("5/minute 1/day", "cannot read '5/minute 1/day'"),
    ("0/minute", "'0/minute' must have a positive count"),
    ("5/0 minutes", "'5/0 minutes' must have a positive count and a positive number of units"),
    ("-5/minute", "'-5/minute' must have a positive count"),
    ("5/-2 minutes", "must have a positive count and a positive number of units"),
    ("40000/year", r"'40000/year' is out of range: .*must not exceed 2\*\*50"),
    ("1/999999999 years", "is out of range"),
    ("9" * 30 + "/second", "is out of range: no rule counts that high"),
    ("5/minute; 5 per 1 minute", "names the same rate twice"),
])
def test_malformed_strings_name_themselves_and_what_was_expected(text, message):
    with pytest.raises(ValueError, match=message) as caught:
        parse_rules(text)
    assert repr(text) in str(caught.value)


@pytest.mark.parametrize("args, error, message", [
    ((b"5/minute",), TypeError, "a rate string must be a str, not bytes"),
    (("5/minute", "leaky"), ValueError, "kind must be one of 'gcra', 'token', 'fixed', 'sliding'"),
])
def test_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        parse_rules(*args)


def test_limiters_take_rate_strings(make_client):
    client = make_client(pool_size=1)
    limiter = RateLimiter(client, "2/hour; 10/day")
    assert limiter.rules == (GCRA(2, 3600), GCRA(10, DAY))
    assert [limiter.hit("k").allowed for _ in range(3)] == [True, True, False]
    mixed = RateLimiter(client, ["2/hour", FixedWindow(10, DAY)])
    assert mixed.rules == (GCRA(2, 3600), FixedWindow(10, DAY))
    assert AsyncRateLimiter(client, "2/hour").rules == (GCRA(2, 3600),)
    with pytest.raises(ValueError, match="a limiter takes at most 16 rules"):
        RateLimiter(client, ";".join(f"{n}/day" for n in range(1, 18)))
