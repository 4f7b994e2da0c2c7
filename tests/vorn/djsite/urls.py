from django.urls import path

from . import views

urlpatterns = [
    path("hello", views.hello),
    path("login", views.login),
    path("async", views.async_view),
    path("class", views.ClassView.as_view()),
    path("async-class", views.AsyncClassView.as_view()),
    path("soft", views.soft),
    path("shared/a", views.shared_a),
    path("shared/b", views.shared_b),
    *(path(f"key/{name}", view) for name, view in views.KEYED.items()),
]
