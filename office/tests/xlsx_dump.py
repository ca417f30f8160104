#!/usr/bin/env python3
"""Reads .xlsx workbooks with openpyxl and prints what a reader sees, one fact per line, so that C++
tests can look facts up:

  cell <sheet>!<ref> <type> <value> | font=<name>,<size>[,b][,u],<rgb> fill=<rgb> fmt=<format>
       align=<h> [wrap] [border=<style>]
  merge <sheet> <range>          link <sheet>!<ref> <target>        break <sheet> <row>
  width <sheet> <column> <w>     height <sheet> <row> <h>          protect <sheet> <hash>
  rtl <sheet>                    active <sheet>                     sheets <name>,<name>...
  image <sheet> <col>,<row> <cx>x<cy>   (anchor from the drawing part, size in EMU)

Usage: xlsx_dump.py FILE...  (each file's facts follow a line "file <path>")
"""
import re
import sys
import zipfile

import openpyxl
from openpyxl.cell.cell import MergedCell


def color(c):
    if c is None or c.type != 'rgb' or c.rgb is None:
        return '-'
    return str(c.rgb)[-6:]


def dump(path):
    print('file', path)
    # A file object, so that the name's extension does not matter.
    wb = openpyxl.load_workbook(open(path, 'rb'))
    print('sheets', ','.join(wb.sheetnames))
    print('active', wb.active.title)
    for ws in wb.worksheets:
        name = ws.title
        for row in ws.iter_rows():
            for c in row:
                if isinstance(c, MergedCell):
                    # A cell covered by a merge shows only the merge's outer edges (its right one here).
                    sides = [side.style for side in (c.border.top, c.border.right, c.border.bottom)
                             if c.border is not None and side is not None and side.style]
                    if sides:
                        print('covered %s!%s border=%s' % (name, c.coordinate, sides[0]))
                    continue
                if c.value is None and not c.has_style:
                    continue
                value = '' if c.value is None else str(c.value).replace('\n', '\\n')
                kind = 'd' if c.is_date else c.data_type
                f = c.font
                font = '%s,%s%s%s,%s' % (f.name, f.sz if f.sz is None else ('%g' % f.sz), ',b' if f.b else '',
                                          ',u' if f.u else '', color(f.color))
                fill = color(c.fill.fgColor) if c.fill is not None and c.fill.fill_type == 'solid' else '-'
                attrs = 'font=%s fill=%s fmt=%s align=%s' % (font, fill, c.number_format, c.alignment.horizontal)
                if c.alignment.wrap_text:
                    attrs += ' wrap'
                if c.border is not None and c.border.left is not None and c.border.left.style:
                    attrs += ' border=%s' % c.border.left.style
                print('cell %s!%s %s %s | %s' % (name, c.coordinate, kind, value, attrs))
        for r in ws.merged_cells.ranges:
            print('merge', name, r.coord)
        for row in ws.iter_rows():
            for c in row:
                if c.hyperlink is not None:
                    print('link %s!%s %s' % (name, c.coordinate, c.hyperlink.target))
        for b in ws.row_breaks.brk:
            print('break', name, b.id)
        for letter, dim in sorted(ws.column_dimensions.items()):
            if dim.customWidth or dim.width:
                print('width', name, letter, '%g' % dim.width)
        for index, dim in sorted(ws.row_dimensions.items()):
            if dim.height is not None:
                print('height', name, index, '%g' % dim.height)
        if ws.protection.sheet:
            print('protect', name, ws.protection.password)
        if ws.sheet_view.rightToLeft:
            print('rtl', name)
    # Pictures, from the drawing parts (openpyxl keeps them only with an imaging library).
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        for i, ws in enumerate(wb.worksheets, start=1):
            rels = 'xl/worksheets/_rels/sheet%d.xml.rels' % i
            if rels not in names:
                continue
            for target in re.findall(r'Target="\.\./drawings/(drawing\d+\.xml)"', z.read(rels).decode()):
                xml = z.read('xl/drawings/' + target).decode()
                for anchor in re.findall(r'<xdr:(?:twoCellAnchor|oneCellAnchor).*?</xdr:(?:twoCellAnchor|oneCellAnchor)>', xml, re.S):
                    col = re.search(r'<xdr:from><xdr:col>(\d+)</xdr:col>', anchor).group(1)
                    row = re.search(r'<xdr:row>(\d+)</xdr:row>', anchor).group(1)
                    ext = re.search(r'<a:ext cx="(\d+)" cy="(\d+)"', anchor)
                    print('image %s %s,%s %sx%s' % (ws.title, col, row, ext.group(1), ext.group(2)))


for p in sys.argv[1:]:
    dump(p)
