#!/usr/bin/env python3
"""Reads workbooks with a real reader and prints every cell's type, value and link, one line each:

  cell<TAB>n<TAB><sheet>!<ref><TAB><type><TAB><value><TAB><link>

n: the file's place among the arguments (from 0); type: n (number), d (date), s (text), b (boolean);
value: a number as the shortest digits that read back as the same double (no ".0" on a whole
number), a date as yyyy-mm-dd, a text as shown (line breaks as \\n, the format's _xHHHH_ escapes
read as their characters); link: the cell's link target, or empty. A file the reader could not open
gives "bad<TAB>n". openpyxl and xmlss also print each cell's number format, where it has one:

  format<TAB>n<TAB><sheet>!<ref><TAB><number format>

usage: read_cells.py openpyxl FILE...
       read_cells.py xmlss FILE...
       read_cells.py libreoffice WORKDIR FILE[::FILTER]...
       read_cells.py mht FILE...

xmlss reads XML Spreadsheet 2003 documents with Python's XML parser (LibreOffice, which reads their
values, leaves their links out).

mht reads the worksheet page of an MHT workbook (HTML) and prints only the format lines: each cell's
mso-number-format, read from the page's style block by a CSS parser (tinycss2), escapes decoded.

libreoffice converts the files to flat OpenDocument in WORKDIR (one office run per FILTER; without
one, LibreOffice detects the type) and reads that: "calc_HTML_WebQuery:1031" reads a worksheet page
in German, for instance.
"""
import html.parser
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
    text = repr(float(value))
    return text[:-2] if text.endswith('.0') else text


def line(n, ref, kind, value, link):
    print('cell\t%d\t%s\t%s\t%s\t%s' % (n, ref, kind, str(value).replace('\n', '\\n'), link or ''))


def format_line(n, ref, number_format):
    print('format\t%d\t%s\t%s' % (n, ref, number_format))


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
                    format_line(n, ref, c.number_format)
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
        formats = {}
        for style in root.iter('{%s}Style' % SS):
            number_format = style.find('{%s}NumberFormat' % SS)
            if number_format is not None:
                formats[style.get('{%s}ID' % SS)] = number_format.get('{%s}Format' % SS)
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
                        if cell.get('{%s}StyleID' % SS) in formats:
                            format_line(n, ref, formats[cell.get('{%s}StyleID' % SS)])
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


class SheetPage(html.parser.HTMLParser):
    """The style block and the cells of a worksheet page: each td's place on the sheet (rows run on
    from one table to the next; spans cover the places below and beside them) and its class."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.style = ''
        self.in_style = False
        self.cells = []  # (row, column, class), from 0
        self.covered = set()
        self.row = -1
        self.column = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'style':
            self.in_style = True
        elif tag == 'tr':
            self.row += 1
            self.column = 0
        elif tag == 'td':
            while (self.row, self.column) in self.covered:
                self.column += 1
            rows, columns = int(attrs.get('rowspan', 1)), int(attrs.get('colspan', 1))
            for r in range(rows):
                for c in range(columns):
                    self.covered.add((self.row + r, self.column + c))
            self.cells.append((self.row, self.column, attrs.get('class')))
            self.column += columns

    def handle_endtag(self, tag):
        if tag == 'style':
            self.in_style = False

    def handle_data(self, data):
        if self.in_style:
            self.style += data


def read_mht(paths):
    import tinycss2
    for n, path in enumerate(paths):
        page = SheetPage()
        page.feed(open(path, encoding='ascii').read())
        formats = {}  # class -> its mso-number-format, decoded
        for rule in tinycss2.parse_stylesheet(page.style, skip_comments=True, skip_whitespace=True):
            if rule.type != 'qualified-rule':
                continue
            selector = tinycss2.serialize(rule.prelude).strip()
            for declaration in tinycss2.parse_declaration_list(rule.content, skip_comments=True,
                                                              skip_whitespace=True):
                if declaration.type == 'error':
                    print('bad\t%d' % n)
                elif declaration.name == 'mso-number-format' and selector.startswith('.'):
                    values = [v for v in declaration.value if v.type != 'whitespace']
                    if len(values) != 1 or values[0].type != 'string':
                        print('bad\t%d' % n)
                        continue
                    formats[selector[1:]] = values[0].value
        for row, column, name in page.cells:
            if name in formats:
                format_line(n, 'Sheet1!%s%d' % (column_name(column), row + 1), formats[name])


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == 'openpyxl':
        read_openpyxl(sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == 'xmlss':
        read_xmlss(sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == 'mht':
        read_mht(sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == 'libreoffice':
        read_libreoffice(sys.argv[2], sys.argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())
