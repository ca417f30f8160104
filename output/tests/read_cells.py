#!/usr/bin/env python3
"""Reads workbooks with a real reader and prints every cell's type, value and link, one line each:

  cell<TAB>n<TAB><sheet>!<ref><TAB><type><TAB><value><TAB><link>

n: the file's place among the arguments (from 0); type: n (number), d (date), s (text), b (boolean);
value: a number as %.15g, a date as yyyy-mm-dd, a text as shown (line breaks as \\n, the format's
_xHHHH_ escapes read as their characters); link: the
cell's link target, or empty. A file the reader could not open gives "bad<TAB>n".

usage: read_cells.py openpyxl FILE...
       read_cells.py xmlss FILE...
       read_cells.py libreoffice WORKDIR FILE[::FILTER]...

xmlss reads XML Spreadsheet 2003 documents with Python's XML parser (LibreOffice, which reads their
values, leaves their links out).

libreoffice converts the files to flat OpenDocument in WORKDIR (one office run per FILTER; without
one, LibreOffice detects the type) and reads that: "calc_HTML_WebQuery:1031" reads a worksheet page
in German, for instance.
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {
    'table': 'urn:oasis:names:tc:opendocument:xmlns:table:1.0',
    'office': 'urn:oasis:names:tc:opendocument:xmlns:office:1.0',
    'text': 'urn:oasis:names:tc:opendocument:xmlns:text:1.0',
    'xlink': 'http://www.w3.org/1999/xlink',
}


def q(prefix, name):
    return '{%s}%s' % (NS[prefix], name)


def column_name(index):
    name = ''
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def number(value):
    return '%.15g' % float(value)


def line(n, ref, kind, value, link):
    print('cell\t%d\t%s\t%s\t%s\t%s' % (n, ref, kind, str(value).replace('\n', '\\n'), link or ''))


def read_openpyxl(paths):
    import openpyxl
    # openpyxl leaves the format's escapes in cell texts as they stand (_x000D_, and _x005F_ before a
    # text that looks like one); the format has a reader turn them into their characters, as
    # spreadsheet programs do, with the rule openpyxl itself ships.
    from openpyxl.utils.escape import unescape
    for n, path in enumerate(paths):
        try:
            wb = openpyxl.load_workbook(open(path, 'rb'))
        except Exception:
            print('bad\t%d' % n)
            continue
        for ws in wb.worksheets:
            for row in ws.iter_rows():
                for c in row:
                    if c.value is None:
                        continue
                    link = c.hyperlink.target if c.hyperlink is not None else ''
                    ref = '%s!%s' % (ws.title, c.coordinate)
                    if c.is_date:
                        line(n, ref, 'd', c.value.date().isoformat(), link)
                    elif isinstance(c.value, bool):
                        line(n, ref, 'b', c.value, link)
                    elif isinstance(c.value, (int, float)):
                        line(n, ref, 'n', number(c.value), link)
                    else:
                        line(n, ref, 's', unescape(c.value), link)


SS = 'urn:schemas-microsoft-com:office:spreadsheet'


def read_xmlss(paths):
    for n, path in enumerate(paths):
        try:
            root = ET.parse(path).getroot()
        except Exception:
            print('bad\t%d' % n)
            continue
        for sheet in root.iter('{%s}Worksheet' % SS):
            name = sheet.get('{%s}Name' % SS)
            r = 0
            for row in sheet.iter('{%s}Row' % SS):
                r = int(row.get('{%s}Index' % SS, r + 1))
                c = 0
                for cell in row.findall('{%s}Cell' % SS):
                    c = int(cell.get('{%s}Index' % SS, c + 1))
                    data = cell.find('{%s}Data' % SS)
                    if data is not None:
                        kind = data.get('{%s}Type' % SS)
                        value = ''.join(data.itertext())
                        ref = '%s!%s%d' % (name, column_name(c - 1), r)
                        link = cell.get('{%s}HRef' % SS, '')
                        if kind == 'Number':
                            line(n, ref, 'n', number(value), link)
                        elif kind == 'DateTime':
                            line(n, ref, 'd', value[:10], link)
                        else:
                            line(n, ref, 's', value, link)
                    c += int(cell.get('{%s}MergeAcross' % SS, '0'))


def cell_text(cell):
    paragraphs = []
    for p in cell.iter(q('text', 'p')):
        paragraphs.append(''.join(p.itertext()))
    return '\n'.join(paragraphs)


def cell_link(cell):
    for a in cell.iter(q('text', 'a')):
        return a.get(q('xlink', 'href'), '')
    return ''


def read_fods(n, path):
    root = ET.parse(path).getroot()
    for table in root.iter(q('table', 'table')):
        sheet = table.get(q('table', 'name'))
        r = 0
        for row in table.iter(q('table', 'table-row')):
            rows = int(row.get(q('table', 'number-rows-repeated'), '1'))
            c = 0
            for cell in row:
                if cell.tag not in (q('table', 'table-cell'), q('table', 'covered-table-cell')):
                    continue
                columns = int(cell.get(q('table', 'number-columns-repeated'), '1'))
                kind = cell.get(q('office', 'value-type'))
                if cell.tag == q('table', 'table-cell') and (kind is not None or cell_text(cell)):
                    ref = '%s!%s%d' % (sheet, column_name(c), r + 1)
                    if kind in ('float', 'percentage', 'currency'):
                        line(n, ref, 'n', number(cell.get(q('office', 'value'))), cell_link(cell))
                    elif kind == 'date':
                        line(n, ref, 'd', cell.get(q('office', 'date-value'))[:10], cell_link(cell))
                    elif kind == 'boolean':
                        line(n, ref, 'b', cell.get(q('office', 'boolean-value')), cell_link(cell))
                    else:
                        line(n, ref, 's', cell_text(cell), cell_link(cell))
                c += columns
            r += rows


def read_libreoffice(workdir, args):
    groups = {}
    for n, arg in enumerate(args):
        path, _, infilter = arg.partition('::')
        # Each file under a name of its own, so that no two outputs collide.
        own = os.path.join(os.path.abspath(workdir), 'in%d%s' % (n, os.path.splitext(path)[1]))
        if not os.path.exists(own):
            os.symlink(os.path.abspath(path), own)
        groups.setdefault(infilter, []).append((n, own))
    outputs = {}
    for infilter, files in groups.items():
        outdir = os.path.join(workdir, 'fods%d' % len(outputs))
        command = ['timeout', '240', 'soffice', '--headless', '--norestore',
                   '-env:UserInstallation=file://' + os.path.join(os.path.abspath(workdir), 'lo-profile')]
        if infilter:
            command.append('--infilter=' + infilter)
        command += ['--convert-to', 'fods', '--outdir', outdir] + [path for _, path in files]
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, HOME=os.path.abspath(workdir)))
        for n, path in files:
            outputs[n] = os.path.join(outdir, os.path.splitext(os.path.basename(path))[0] + '.fods')
    for n in range(len(args)):
        if not os.path.exists(outputs[n]):
            print('bad\t%d' % n)
            continue
        read_fods(n, outputs[n])


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == 'openpyxl':
        read_openpyxl(sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == 'xmlss':
        read_xmlss(sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == 'libreoffice':
        read_libreoffice(sys.argv[2], sys.argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())
