#!/usr/bin/env python3
"""Writes a demo run's page: the screen frames in time order beside the
road's steps, each frame with the record of what was drawn in it, and the
field's text and the clipboard at the end, with what the helper's peers
received when the run counted it (RUN/peers.txt).

    page.py RUN LOG STEPS-PATTERN TITLE

RUN is the run's folder (frames/, report.json, scenario.json); LOG the
helper's diagnostic log; STEPS-PATTERN the regular expression that picks the
log messages the account tells. The page is RUN/index.html; its frame
records are also kept in it as JSON (the element "records"), for checks.
"""
import base64
import datetime
import html
import json
import os
import re
import sys


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return [json.loads(line) for line in file if line.strip()]
    except (OSError, ValueError):
        return []


def wall_ms(timestamp):
    try:
        moment = datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    except (TypeError, ValueError):
        return None
    return (moment.replace(tzinfo=datetime.timezone.utc).timestamp()) * 1000.0


def main():
    run, log, pattern, title = sys.argv[1:5]
    steps_pattern = re.compile(pattern)
    steps = []
    for record in read_lines(log):
        message = record.get("message", "")
        when = wall_ms(record.get("timestamp"))
        if when is not None and steps_pattern.match(message):
            steps.append({"wallMs": when, "step": message})
    frames_folder = os.path.join(run, "frames")
    frames = [f for f in read_lines(os.path.join(frames_folder, "frames.jsonl")) if "wallMs" in f]
    events = [(s["wallMs"], 0, s) for s in steps] + [(f["wallMs"], 1, f) for f in frames]
    events.sort(key=lambda event: (event[0], event[1]))
    start = events[0][0] if events else 0

    out = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title>",
        "<style>body{font:14px sans-serif;margin:2em}table{border-collapse:collapse}"
        "td{vertical-align:top;padding:4px 8px;border-bottom:1px solid #ddd}"
        "td.t{color:#666;white-space:nowrap;text-align:right}"
        "img{width:480px;border:1px solid #999}pre{margin:0;white-space:pre-wrap}"
        "tr.step td{font-family:monospace;font-size:12px}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f"<p>{len(frames)} screen frames and {len(steps)} steps of the helper, in time order "
        "(seconds from the first). Each frame's record lists the panels drawn in it: "
        "their name, frame [x, y, width, height] (bottom-left origin), opacity and the texts drawn.</p>",
        "<table>",
    ]
    for when, kind, item in events:
        seconds = f"{(when - start) / 1000.0:.2f} s"
        if kind == 0:
            out.append(f'<tr class="step"><td class="t">{seconds}</td><td colspan="2">'
                       f"{html.escape(item['step'])}</td></tr>")
            continue
        lines = []
        for panel in item.get("panels", []):
            texts = " | ".join(panel.get("texts", []))
            lines.append(f"{panel.get('identifier')} {panel.get('frame')} alpha {panel.get('alpha')}"
                         + (f": {texts}" if texts else ""))
        record = "\n".join(lines) if lines else "(no panel of the helper on screen)"
        name = html.escape(item["frame"])
        out.append(f'<tr class="frame"><td class="t">{seconds}</td>'
                   f'<td><a href="frames/{name}"><img src="frames/{name}" alt="{name}"></a></td>'
                   f"<td><b>{name}</b><pre>{html.escape(record)}</pre></td></tr>")
    out.append("</table>")

    report_path = os.path.join(run, "report.json")
    try:
        report = json.load(open(report_path, encoding="utf-8"))
    except (OSError, ValueError):
        report = None
    out.append("<h2>At the end</h2>")
    if report is None:
        out.append("<p>The simulated desktop wrote no report: the run ended before it.</p>")
    else:
        out.append("<h3>The field holds</h3>")
        for element, value in report.get("elements", {}).items():
            out.append(f"<p>{html.escape(element)}:</p><pre>{html.escape(value)}</pre>")
        out.append("<h3>The clipboard holds</h3><ul>")
        for item in report.get("pasteboard", []):
            for representation in item if isinstance(item, list) else [item]:
                if "text" in representation:
                    shown = repr(representation["text"])
                else:
                    shown = f"{len(base64.b64decode(representation.get('base64', '')))} bytes"
                out.append(f"<li>{html.escape(representation.get('type', '?'))}: {html.escape(shown)}</li>")
        out.append("</ul>")
    try:
        peers = [line.rstrip("\n") for line in open(os.path.join(run, "peers.txt"), encoding="utf-8") if line.strip()]
    except OSError:
        peers = []
    if peers:
        out.append("<h3>What the helper's peers received</h3><ul>")
        out.extend(f"<li>{html.escape(line)}</li>" for line in peers)
        out.append("</ul>")
    records = json.dumps(frames).replace("</", "<\\/")
    out.append(f'<script type="application/json" id="records">{records}</script>')
    out.append("</body></html>")
    page = os.path.join(run, "index.html")
    with open(page + ".partial", "w", encoding="utf-8") as file:
        file.write("\n".join(out) + "\n")
    os.replace(page + ".partial", page)


if __name__ == "__main__":
    main()
