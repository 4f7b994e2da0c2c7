"""A small Django project for the tests of vorn.django: the environment
names the Redis server (VORN_TEST_REDIS), the default limits
(VORN_TEST_DEFAULT) and the failure policy (VORN_TEST_ON_ERROR)."""
