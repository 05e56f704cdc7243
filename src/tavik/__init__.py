"""Drive the codex coding agent from Python."""

__version__ = "0.1.0"
