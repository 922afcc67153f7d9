"""The progress bar and the closing summary of a long run, on standard error."""
import sys
import time

from tqdm import tqdm


class Progress:
    """Bytes done of the total (MB/s, time left), documents and tokens per second."""

    def __init__(self, desc, total_bytes, quiet):
        self.start = time.perf_counter()
        self.bar = tqdm(total=total_bytes or None, desc=desc, unit="B", unit_scale=True, unit_divisor=1000,
                        file=sys.stderr, disable=quiet, dynamic_ncols=True, mininterval=0.25,
                        bar_format="{desc}: {percentage:3.0f}%|{bar}| {n_fmt}B/{total_fmt}B "
                                   "[{elapsed}<{remaining}, {rate_fmt}{postfix}]" if total_bytes else None)

    def update(self, bytes_done, documents, tokens):
        self.bar.update(bytes_done - self.bar.n)
        secs = max(time.perf_counter() - self.start, 1e-9)
        self.bar.set_postfix_str(f"{documents:,} docs, {tokens / secs:,.0f} tokens/s", refresh=False)

    def close(self):
        self.bar.close()

    @property
    def seconds(self):
        return time.perf_counter() - self.start


def skipped_note(invalid=0, malformed=0):
    """" (N skipped: M invalid UTF-8, K malformed records)", or "" when nothing was skipped."""
    kinds = [f"{invalid:,} invalid UTF-8"] * bool(invalid) + [f"{malformed:,} malformed records"] * bool(malformed)
    return f" ({invalid + malformed:,} skipped: {', '.join(kinds)})" if kinds else ""


def summary(documents, text_bytes, tokens, seconds, skipped=0, malformed=0):
    """The one-paragraph account at the end of a run; `skipped` counts the documents dropped for
    invalid UTF-8, `malformed` the records dropped for holding no string."""
    secs = max(seconds, 1e-9)
    per = f"{text_bytes / tokens:.2f} bytes per token" if tokens else "no tokens"
    skip = skipped_note(skipped, malformed)
    return (f"{documents:,} documents{skip}, {text_bytes / 1e6:,.1f} MB of text, {tokens:,} tokens "
            f"({per}) in {seconds:.1f} s: {text_bytes / secs / 1e6:,.1f} MB/s, {tokens / secs:,.0f} tokens/s.")
