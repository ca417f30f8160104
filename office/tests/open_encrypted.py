#!/usr/bin/env python3
"""Opens a workbook encrypted with a password to open, as a reader does, with msoffcrypto-tool: the
password is checked against the file's verifier, the package is decrypted and its integrity (HMAC)
verified, and the plain package is written out.

Usage: open_encrypted.py FILE PASSWORD_HEX OUT
  PASSWORD_HEX  the hexadecimal digits of the password's UTF-8 bytes (no quoting worries)
Exit code 0 when the file opened, 1 when the password was refused, 2 when the file is no
encrypted office file.
"""
import sys

import msoffcrypto


def main():
    path, password_hex, out = sys.argv[1:4]
    password = bytes.fromhex(password_hex).decode("utf-8")
    try:
        office = msoffcrypto.OfficeFile(open(path, "rb"))
    except Exception as error:  # not a compound file at all
        print("not encrypted:", error)
        return 2
    try:
        office.load_key(password=password, verify_password=True)
        with open(out, "wb") as plain:
            office.decrypt(plain, verify_integrity=True)
    except Exception as error:
        print("refused:", error)
        return 1
    return 0


sys.exit(main())
