class Refusal(Exception):
    """A file is not what it should be; the message says which and why."""
