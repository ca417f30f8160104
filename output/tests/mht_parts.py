#!/usr/bin/env python3
"""Reads MHT web archives with Python's email package, the way a MIME reader sees them.

usage: mht_parts.py ARCHIVE OUTDIR [ARCHIVE OUTDIR ...]

For archive n (from 0), writes the decoded payload of its part i to its OUTDIR/<i>.part and prints
one line per part:
    part<TAB>n<TAB>i<TAB>Content-Location<TAB>Content-Type<TAB>Content-Transfer-Encoding<TAB>bytes
one line per defect the parser found ("defect<TAB>n<TAB>where<TAB>name"), and one line
"bad<TAB>n" when the archive is not multipart/related or has a defect.
"""
import email
import os
import sys
from email import policy


def read(n, archive, outdir):
    os.makedirs(outdir, exist_ok=True)
    with open(archive, "rb") as f:
        message = email.message_from_binary_file(f, policy=policy.compat32)
    bad = message.get_content_type() != "multipart/related"
    for defect in message.defects:
        print("defect\t%d\tarchive\t%s" % (n, type(defect).__name__))
        bad = True
    parts = message.get_payload() if message.is_multipart() else []
    for i, part in enumerate(parts):
        payload = part.get_payload(decode=True) or b""
        with open(os.path.join(outdir, "%d.part" % i), "wb") as out:
            out.write(payload)
        print("part\t%d\t%d\t%s\t%s\t%s\t%d" % (n, i, part.get("Content-Location", ""), part.get_content_type(),
                                                part.get("Content-Transfer-Encoding", ""), len(payload)))
        for defect in part.defects:
            print("defect\t%d\t%d\t%s" % (n, i, type(defect).__name__))
            bad = True
    if bad:
        print("bad\t%d" % n)


def main():
    args = sys.argv[1:]
    for n in range(len(args) // 2):
        read(n, args[2 * n], args[2 * n + 1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
