"""QuillStem's corpus tools: the `quillstem-tools` command and the token-file reader.

    quillstem-tools encode CORPUS... --vocab vocab.json --output tokens
    ids, offsets = quillstem_tools.load_tokens("tokens")
    docs = quillstem_tools.open_tokens("tokens")   # a pair or a sharded output
"""
__version__ = "0.1.0"

from .encode import encode_corpus  # noqa: E402
from .ray_job import encode_ray  # noqa: E402
from .tokfile import load_tokens  # noqa: E402
from .tokens import open_tokens  # noqa: E402

__all__ = ["load_tokens", "encode_corpus", "encode_ray", "open_tokens"]
