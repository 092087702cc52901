"""The demo application's one module."""

BUILD = "@VERSION@"


def describe():
    return "brellium_app " + BUILD
