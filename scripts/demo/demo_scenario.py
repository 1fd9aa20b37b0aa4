"""What the demo's checks read from a run's scenario."""
import base64
import json
import os


def field_frame(run, field_id):
    """The field's frame in the panels' coordinates (origin at the bottom
    left; the scenario's is at the top left), or None without that field."""
    scenario = json.load(open(os.path.join(run, "scenario.json"), encoding="utf-8"))
    screen_height = scenario.get("screens", [{"frame": [0, 0, 1440, 900]}])[0]["frame"][3]
    for application in scenario.get("applications", []):
        for window in application.get("windows", []):
            for element in window.get("elements", []):
                if element.get("id") == field_id:
                    x, y, width, height = element["frame"]
                    return (x, screen_height - y - height, width, height)
    return None


def overlaps(rect, field, reach=0):
    """Whether a panel's frame meets the field's, widened by `reach` on every side."""
    x, y, width, height = rect
    fx, fy, fwidth, fheight = field
    return (x < fx + fwidth + reach and fx - reach < x + width and
            y < fy + fheight + reach and fy - reach < y + height)


def pasteboard_items(pasteboard):
    """A pasteboard as a scenario or a report writes it, as (type, bytes)
    pairs in order: an item is one representation or a list of them."""
    out = []
    for item in pasteboard:
        for rep in (item if isinstance(item, list) else [item]):
            data = base64.b64decode(rep["base64"]) if "base64" in rep else rep["text"].encode()
            out.append((rep["type"], data))
    return out
