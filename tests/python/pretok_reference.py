"""An independent pre-tokenizer written with the `regex` module, and a small
corpus of real text in many scripts, shared by the pre-tokenizer and fused
encoder tests.

`regex` already gives the matching semantics the native patterns are written
for: leftmost-first alternation, Unicode \\p{..} classes, \\s as White_Space,
\\d as any decimal digit and \\b between Unicode word and non-word characters.
Grapheme clusters come from its \\X.
"""
import pathlib
import unicodedata

import regex

MS = "\u2581"

# The pattern text has one source, the file the native core is built from.
PATTERNS_FILE = pathlib.Path(__file__).resolve().parents[2] / "src" / "core" / "pretokenize" / "patterns.txt"


def read_patterns(path=PATTERNS_FILE):
    """The simple pattern and the full pattern's alternatives, as patterns.txt gives them."""
    simple, alternatives = None, []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        key, sep, text = line.partition(": ")
        if not sep or key not in ("simple", "full", "full+") or (key == "full+" and not alternatives):
            raise ValueError(f"{path}: not a pattern line: {line!r}")
        if key == "simple":
            simple = text
        elif key == "full":
            alternatives.append(text)
        else:
            alternatives[-1] += text
    return simple, alternatives


SIMPLE_PATTERN, FULL_ALTERNATIVES = read_patterns()
FULL_PATTERN = "|".join("(?:" + a + ")" for a in FULL_ALTERNATIVES)

# `regex` spells a code point \u2581 rather than \u{2581}.
FULL_RX = regex.compile(FULL_PATTERN)
SIMPLE_RX = regex.compile(SIMPLE_PATTERN.replace(r"\u{2581}", r"\u2581"))

_SINGLES = {0x0D4E, 0x0E33, 0x0EB3, 0x200C, 0x200D, 0xFF9E, 0xFF9F, 0x1193F, 0x11941, 0x11D46, 0x111C2, 0x111C3}
_RANGES = [(0x1100, 0x11FF), (0xA960, 0xA97C), (0xD7B0, 0xD7FB), (0x1F1E6, 0x1F1FF), (0x1F3FB, 0x1F3FF),
           (0x11A84, 0x11A89), (0xE0000, 0xE007F)]
MARKS = ("Mn", "Mc", "Me")


def may_join_clusters(text):
    """The cheap test that decides whether snapping needs grapheme clusters."""
    for ch in text:
        c = ord(ch)
        if c < 0x80:
            continue
        if c in _SINGLES or any(a <= c <= b for a, b in _RANGES):
            return True
        if unicodedata.category(ch) in MARKS + ("Cf", "Cn"):
            return True
    return False


def matches(text, rx=FULL_RX):
    return [m.span() for m in rx.finditer(text)]


def snap(text, spans):
    """Glue matches (character offsets) into pieces that never cut a grapheme cluster."""
    if not spans:
        return []
    full = may_join_clusters(text) or any(
        0 < p < len(text) and text[p - 1] == "\r" and text[p] == "\n" for s, e in spans for p in (s, e))
    if not full:
        return [text[s:e] for s, e in spans]
    bounds = {m.start() for m in regex.finditer(r"\X", text)} | {len(text)}
    n = len(text)
    v = 0

    def snapped(e):
        while e not in bounds and e < n:
            e += 1
        return e

    def absorb(e):
        nonlocal v
        while v < len(spans) and spans[v][0] < e:
            if spans[v][1] > e:
                e = snapped(spans[v][1])
            v += 1
        return e

    pieces = []
    while v < len(spans):
        s, e = spans[v]
        v += 1
        if s in bounds or not pieces:
            e = absorb(snapped(e))
            if not pieces and s < e and v < len(spans) and unicodedata.category(text[s]) in MARKS:
                e = snapped(spans[v][1])
                v += 1
                e = absorb(e)
            pieces.append([s, e])
        else:
            pieces[-1][1] = absorb(snapped(max(pieces[-1][1], e)))
    return [text[s:e] for s, e in pieces]


def pre_tokenize(text, rx=FULL_RX):
    return snap(text, matches(text, rx))


BATCH_SPACES = {0x20, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x202F, 0x205F, 0x3000}


def batch_pieces(text, space_char=" "):
    """Pre-tokens of the plain batch encoder: NFKC, spaces replaced, simple pattern."""
    nf = unicodedata.normalize("NFKC", text)
    nf = "".join(space_char if ord(c) in BATCH_SPACES else c for c in nf)
    return pre_tokenize(nf, SIMPLE_RX)


# Real sentences, one or two per script, with the features that stress the
# patterns and the snapping: apostrophes, combining marks, conjuncts, CJK next
# to Latin, emoji sequences, CR LF, several kinds of digits.
MULTILINGUAL = [
    "The quick brown fox doesn't jump over the lazy dog's back \u2014 it's 2024, isn't it?",
    "Größere Straßenbahnen fahren über die Brücke; Äpfel & Öl kosten 3,50 €.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "Ξεσκεπάζω τὴν ψυχοφθόρα βδελυγμία. Καλημέρα σας!",
    "مرحبا بالعالم! هذا نص عربي مع أرقام ١٢٣٤٥ وتشكيل: كَتَبَ",
    "שָׁלוֹם עוֹלָם, זה טקסט בעברית.",
    "हिन्दी भाषा में क्षत्रिय और ज्ञान शब्द हैं। ०१२३४५",
    "বাংলা ভাষায় ক্ষমা ও স্বাধীনতা।",
    "தமிழ் மொழியில் க்ஷ மற்றும் ஸ்ரீ எழுத்துகள்.",
    "สวัสดีครับ ภาษาไทยไม่มีการเว้นวรรคระหว่างคำ ๑๒๓",
    "我爱北京天安门，天安门上太阳升。",
    "東京スカイツリーは高さ634メートルです。ひらがなとカタカナ、ｶﾞｷﾞ",
    "한국어 텍스트입니다. 안녕하세요! \u1100\u1161\u11a8",
    "Tiếng Việt có dấu: Nguyễn, phở, đường.",
    "ქართული ენა და Հայերեն լեզու, አማርኛ ቋንቋ",
    "Family 👨\u200d👩\u200d👧\u200d👦, thumbs 👍🏽, flags 🇩🇪🇯🇵, heart ❤\ufe0f and 🏳\ufe0f\u200d🌈!",
    "Cafe\u0301 nai\u0308ve Z\u0324\u0354\u0367\u0311\u0313a\u0308\u0356\u032d\u0308\u0307l\u036e\u0312\u036b",
    "line one\r\nline two\r\n\tindented\u2028next\u3000wide\x1cfs",
    "Digits ٠١٢٣٤٥٦٧٨٩, ०१२३४, ০১২৩, ０１２３, ๐๑๒, x² ½ Ⅻ",
    "▁Visit▁https://example.com/path?q=1&r=2▁or▁mail▁john.doe+tag@mail-server.example.org▁#NLP_2024▁@user_1"
    "▁0x1F▁0b1011▁<|endoftext|>",
]
