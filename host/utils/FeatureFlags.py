"""Feature flags of the application; tests set them with monkeypatch.setattr."""

# True when the application runs inside a container.
DOCKER = False
