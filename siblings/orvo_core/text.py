"""Word matching used by the toy retrieval and filtering components."""

import re

_WORD = re.compile(r"\w+")


def words(text: str) -> set[str]:
    """The lower-cased words of a text."""
    return set(_WORD.findall(text.lower()))


def overlap(query: str, text: str) -> int:
    """How many distinct words of `query` also occur in `text`."""
    return len(words(query) & words(text))
