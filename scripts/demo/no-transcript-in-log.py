#!/usr/bin/env python3
"""Checks that the helper's diagnostic log holds no transcript text outside
the event history's own text records.

    no-transcript-in-log.py LOG TRANSCRIPT [FOLDER...]

The transcript is looked for by its characters, in any script: two of its
words in a row where it has words between spaces, and any three of its
letters in a row where a word is written in a script other than Latin
(a sentence in a script without spaces is one long word). The FOLDERs are
the run's own paths: a log line naming a file there does not count, even
when the folder's name shares words with the transcript.

Exits 0 when the log is clean; 1 naming the first record that holds
transcript text; 2 when the transcript has nothing to look for.
"""
import json
import re
import sys
import unicodedata


def letters(text):
    return [word for word in re.findall(r"\w+", unicodedata.normalize("NFKC", text).casefold())]


def latin(word):
    return all(ord(c) < 0x250 for c in word)


def pieces(transcript):
    words = letters(transcript)
    found = set()
    for first, second in zip(words, words[1:]):
        found.add(f"{first} {second}")
    for word in words:
        if not latin(word):
            found.update(word[i:i + 3] for i in range(max(len(word) - 2, 1)))
    if not found and words:
        found.add(words[0])
    return found


def main():
    log, transcript, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
    looked_for = pieces(transcript)
    if not looked_for:
        print(f"demo: FAILED: the transcript \"{transcript}\" has no letters to look for in the log", file=sys.stderr)
        return 2
    try:
        records = [json.loads(line) for line in open(log, encoding="utf-8") if line.strip()]
    except (OSError, ValueError) as error:
        print(f"demo: FAILED: the helper's log cannot be read: {error}", file=sys.stderr)
        return 1
    folders = sorted((f for f in folders if f), key=len, reverse=True)
    for record in records:
        if record.get("category") == "TextContent":
            continue
        text = record.get("message", "") + " " + " ".join(map(str, record.get("metadata", {}).values()))
        for folder in folders:
            text = text.replace(folder, " ")
        flat = " " + " ".join(letters(text)) + " "
        joined = "".join(letters(text))
        for piece in sorted(looked_for):
            hit = (f" {piece} " in flat) if " " in piece or latin(piece) else (piece in joined)
            if hit:
                print(f"demo: FAILED: the log holds transcript text (\"{piece}\") in: "
                      f"{record.get('message', '')[:160]}", file=sys.stderr)
                return 1
    print(f"demo: the log holds no transcript text ({len(records)} records, {len(looked_for)} pieces looked for)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
