#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Looks for a key's secrets and for passwords in every file under some roots.

Usage: secret_scan.py [--key PEM]... [--password-file FILE]... [--exclude PATH]... ROOT...

For each key: the base64 lines of its PEM text, and its private exponent d and
primes p and q, each as lowercase and uppercase hex, in decimal and as raw
big-endian bytes, taken from `openssl rsa -text`. For each password file: its
one line. Prints one line per finding and exits 1 when there is any. Files
under an excluded path (the inputs themselves) are not read; links are not
followed.
"""

import argparse
import os
import re
import subprocess
import sys


def key_needles(path):
    needles = {}
    with open(path, "rb") as pem:
        for number, line in enumerate(pem.read().splitlines()):
            # Short last lines could turn up by chance in encrypted bytes.
            if len(line) >= 16 and not line.startswith(b"-----"):
                needles["%s base64 line %d" % (path, number)] = line
    text = subprocess.run(["openssl", "rsa", "-in", path, "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout
    for name, field in (("d", "privateExponent"), ("p", "prime1"), ("q", "prime2")):
        match = re.search(r"^%s:\n((?:\s+[0-9a-f:]+\n)+)" % field, text, re.M)
        if match is None:
            sys.exit("secret_scan: no %s in openssl's view of %s" % (field, path))
        value = int(re.sub(r"[^0-9a-f]", "", match.group(1)), 16)
        hex_text = "%x" % value
        raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
        for form, needle in (("hex", hex_text.encode()), ("HEX", hex_text.upper().encode()),
                             ("decimal", str(value).encode()), ("bytes", raw)):
            needles["%s %s (%s)" % (path, name, form)] = needle
    return needles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", action="append", default=[])
    parser.add_argument("--password-file", action="append", default=[])
    parser.add_argument("--exclude", action="append", default=[])
    parser.add_argument("roots", nargs="+")
    args = parser.parse_args()
    needles = {}
    for path in args.key:
        needles.update(key_needles(path))
    for path in args.password_file:
        with open(path, "rb") as secret:
            needles["the password of " + path] = secret.read().splitlines()[0]
    excluded = [os.path.realpath(path) for path in args.exclude]
    findings = 0
    for root in args.roots:
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [d for d in subdirectories
                                 if os.path.realpath(os.path.join(directory, d)) not in excluded]
            for name in files:
                path = os.path.join(directory, name)
                if os.path.realpath(path) in excluded or os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as candidate:
                    data = candidate.read()
                for what, needle in needles.items():
                    if needle in data:
                        print("%s found in %s" % (what, path))
                        findings += 1
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
