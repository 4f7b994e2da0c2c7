import os

SECRET_KEY = "tests only"
DEBUG = False
ALLOWED_HOSTS = ["*"]
ROOT_URLCONF = "djsite.urls"
INSTALLED_APPS: list[str] = []
DATABASES: dict[str, object] = {}
USE_TZ = True
MIDDLEWARE = ["djsite.views.HeaderUser", "vorn.django.RateLimitMiddleware"]
VORN = {
    "URL": os.environ.get("VORN_TEST_REDIS", "redis://127.0.0.1:6379/0"),
    "DEFAULT_LIMITS": os.environ.get("VORN_TEST_DEFAULT", "1000/hour"),
    "ON_ERROR": os.environ.get("VORN_TEST_ON_ERROR", "raise"),
}
