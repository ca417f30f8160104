#!/usr/bin/env python3
"""Opens workbooks in LibreOffice through UNO (one office process for all of them) and prints what
it read, so that C++ tests can check the native workbooks with a second real reader:

  file <path>                      then either "not opened" or the cells:
  cell <sheet>!<ref> <n|s|f> <text shown>
  merge <sheet>!<ref>:<ref>        (each merged area)

Arguments: PATH or PATH::PASSWORD, any number. A file that needs a password LibreOffice does not get
is reported "not opened" (the office is headless: nothing asks).
"""
import os
import subprocess
import sys
import tempfile
import time

import uno
from com.sun.star.beans import PropertyValue


def column_name(index):
    name = ''
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def dump(desktop, path, password):
    print('file', path, flush=True)
    props = [PropertyValue(Name='Hidden', Value=True), PropertyValue(Name='ReadOnly', Value=True)]
    if password is not None:
        props.append(PropertyValue(Name='Password', Value=password))
    try:
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(path)), '_blank', 0, tuple(props))
    except Exception:
        doc = None
    if doc is None:
        print('not opened', flush=True)
        return
    for s in range(doc.Sheets.getCount()):
        sheet = doc.Sheets.getByIndex(s)
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        last = cursor.getRangeAddress()
        for r in range(last.EndRow + 1):
            for c in range(last.EndColumn + 1):
                cell = sheet.getCellByPosition(c, r)
                kind = cell.getType().value
                ref = '%s!%s%d' % (sheet.Name, column_name(c), r + 1)
                if kind != 'EMPTY':
                    letter = {'VALUE': 'n', 'TEXT': 's', 'FORMULA': 'f'}.get(kind, '?')
                    print('cell %s %s %s' % (ref, letter, cell.getString().replace('\n', '\\n')))
                cursor = sheet.createCursorByRange(cell)
                cursor.collapseToMergedArea()
                area = cursor.getRangeAddress()
                if (area.EndRow > area.StartRow or area.EndColumn > area.StartColumn) and \
                        area.StartRow == r and area.StartColumn == c:
                    print('merge %s:%s%d' % (ref, column_name(area.EndColumn), area.EndRow + 1))
    doc.close(True)


def main():
    profile = tempfile.mkdtemp(prefix='tabulon-lo-')
    pipe = 'tabulon%d' % os.getpid()
    office = subprocess.Popen(['soffice', '--headless', '--norestore', '--nologo', '--nodefault',
                               '-env:UserInstallation=file://' + profile, '--accept=pipe,name=%s;urp;' % pipe],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ctx = uno.getComponentContext()
        resolver = ctx.ServiceManager.createInstanceWithContext('com.sun.star.bridge.UnoUrlResolver', ctx)
        # A loaded machine (sanitizer builds, several offices starting at once) may take minutes.
        remote = None
        deadline = time.monotonic() + 240
        while remote is None and time.monotonic() < deadline and office.poll() is None:
            try:
                remote = resolver.resolve('uno:pipe,name=%s;urp;StarOffice.ComponentContext' % pipe)
            except Exception:
                time.sleep(0.25)
        if remote is None:
            print('office did not start')
            return 2
        desktop = remote.ServiceManager.createInstanceWithContext('com.sun.star.frame.Desktop', remote)
        for arg in sys.argv[1:]:
            path, _, password = arg.partition('::')
            dump(desktop, path, password if password else None)
        try:
            desktop.terminate()
        except Exception:
            pass
    finally:
        try:
            office.wait(timeout=30)
        except Exception:
            office.kill()
        subprocess.run(['rm', '-rf', profile])
    return 0


sys.exit(main())
