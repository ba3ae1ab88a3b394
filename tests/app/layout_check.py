#!/usr/bin/env python3
"""Holds the layout's one rule: code outside app/gui/ (the core folders of
app/, and the tools built on the core) never includes a header of app/gui/
nor anything of Qt Widgets, so drovanix_core and dvx stay free of the window.
Prints every offending line and exits 1 when there is one."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
widgets = re.compile(r'^(QtWidgets/|Q(Widget|Dialog|MainWindow|Application|MessageBox|Abstract(Button|ItemView)|'
                     r'PushButton|Label|LineEdit|Menu|Action|TreeView|ListView|TableView|Layout|HBoxLayout|'
                     r'VBoxLayout|GridLayout|FileDialog|InputDialog|ProgressDialog|Style|SystemTrayIcon)\b)')

core_folders = [p for p in (root / 'app').iterdir() if p.is_dir() and p.name != 'gui']
core_folders.append(root / 'tools')
faults = []
for folder in core_folders:
    for source in sorted(folder.rglob('*')):
        if source.suffix not in ('.h', '.cpp', '.c'):
            continue
        for number, line in enumerate(source.read_text(errors='replace').splitlines(), 1):
            m = include.match(line)
            if m and (m.group(1).startswith('gui/') or widgets.match(m.group(1))):
                faults.append(f'{source.relative_to(root)}:{number}: {line.strip()}')
if faults:
    print('Code outside app/gui/ includes the window:\n' + '\n'.join(faults))
    sys.exit(1)
print(f'layout: {len(core_folders)} folders outside app/gui/ include nothing of it')
