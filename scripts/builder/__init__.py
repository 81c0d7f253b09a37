"""What makes every byte of the release files; `python3 -m builder --help`."""
