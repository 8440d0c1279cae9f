#!/usr/bin/env python3
"""Inline the page's style sheets and scripts into one HTML text.

index.html names its parts as <link rel="stylesheet" href="X" data-inline> and
<script src="X" data-inline></script>, so the source page also opens as it is
in a browser; each such tag is replaced by the file's text. The result must
keep the placeholders the application fills in at start.

The Telegram bot's name and link are deployment values: they come from the
deployment profile given as DEPLOY_JSON and are written in at build time.
The world land mask LAND_MASK (base64 text, tools/gen_land.py) takes the place
of "__OB_LAND__"; without it the globe shows sea only.

usage: assemble.py SOURCE_DIR OUTPUT [DEPLOY_JSON [LAND_MASK]]
"""
import html
import json
import pathlib
import re
import sys

LINK = re.compile(r'<link rel="stylesheet" href="([\w.-]+)" data-inline>')
SCRIPT = re.compile(r'<script src="([\w.-]+)" data-inline></script>')
PLACEHOLDERS = ("__LOGO__", "__VER__", "__FONTS__", "__THEME__", "__FX__")
# Filled here from the deployment profile: (placeholder, section, key).
DEPLOY_VALUES = (("__BOT_NAME__", "links", "botName"), ("__BOT_LINK__", "links", "bot"))
LAND = re.compile(r"[A-Za-z0-9+/]{10800}")


def fail(msg):
    sys.exit("assemble.py: " + msg)


def part(src, name, closing):
    path = src / name
    if not path.is_file():
        fail(f"missing part {name}")
    text = path.read_text(encoding="utf-8")
    # An inlined closing tag would end the element early.
    if closing in text.lower():
        fail(f"{name} contains {closing}")
    # The application replaces only the first font placeholder.
    if "__FONTS__" in text:
        fail(f"{name} contains __FONTS__")
    return text.rstrip("\n")


def deploy_values(page, deploy_path):
    try:
        profile = json.loads(pathlib.Path(deploy_path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        fail(f"deployment profile {deploy_path}: {e}")
    for placeholder, section, key in DEPLOY_VALUES:
        value = profile.get(section, {}).get(key)
        if not isinstance(value, str) or not value:
            fail(f"deployment profile lacks {section}.{key}")
        page = page.replace(placeholder, html.escape(value, quote=True))
    return page


def land_mask(path):
    if not path:
        return ""
    try:
        text = pathlib.Path(path).read_text(encoding="ascii").strip()
    except (OSError, ValueError) as e:
        fail(f"land mask {path}: {e}")
    if not LAND.fullmatch(text):
        fail(f"land mask {path}: not 10,800 characters of base64")
    return text


def assemble(src, deploy_path=None, land_path=None):
    page = (src / "index.html").read_text(encoding="utf-8")
    if deploy_path:
        page = deploy_values(page, deploy_path)
    page = LINK.sub(lambda m: "<style>\n" + part(src, m.group(1), "</style") + "\n</style>", page)
    page = SCRIPT.sub(lambda m: "<script>\n" + part(src, m.group(1), "</script") + "\n</script>", page)
    if page.count("__OB_LAND__") > 1:
        fail("__OB_LAND__ must occur at most once")
    mask = land_mask(land_path)
    page = page.replace("__OB_LAND__", mask)
    if "data-inline" in page:
        fail("a data-inline tag was not recognised")
    for p in PLACEHOLDERS:
        if p not in page:
            fail(f"placeholder {p} missing")
    if page.count("__FONTS__") != 1:
        fail("__FONTS__ must occur exactly once")
    at = page.index("__FONTS__")
    if page.rfind("<style>", 0, at) < page.rfind("</style>", 0, at) or page.rfind("<style>", 0, at) < 0:
        fail("__FONTS__ must stand inside a <style> element")
    return page


def main():
    if len(sys.argv) not in (3, 4, 5):
        fail("usage: assemble.py SOURCE_DIR OUTPUT [DEPLOY_JSON [LAND_MASK]]")
    page = assemble(pathlib.Path(sys.argv[1]), sys.argv[3] if len(sys.argv) >= 4 else None,
                    sys.argv[4] if len(sys.argv) == 5 else None)
    out = pathlib.Path(sys.argv[2])
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(out.suffix + ".tmp")
    tmp.write_text(page, encoding="utf-8")
    tmp.replace(out)


if __name__ == "__main__":
    main()
