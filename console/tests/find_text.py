"""Says which of the given files hold a text, read as bytes or inside the members of a zip package
(a workbook's sheets are compressed there): one line "HIT <path>" or "no <path>" per readable file.

    find_text.py TEXT PATH...
"""
import io
import sys
import zipfile


def holds(data, text):
    if text in data:
        return True
    if data[:2] != b"PK":
        return False
    try:
        package = zipfile.ZipFile(io.BytesIO(data))
        return any(text in package.read(name) for name in package.namelist())
    except (zipfile.BadZipFile, EOFError, ValueError):
        return False


def main():
    text = sys.argv[1].encode()
    for path in sys.argv[2:]:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        print(("HIT " if holds(data, text) else "no ") + path)


main()
