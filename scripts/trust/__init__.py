"""What signs a release, checks it, vouches for it and writes its manifests;
`python3 -m trust --help`."""
