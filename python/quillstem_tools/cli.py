"""The `quillstem-tools` command: encode, train, decode, export-gguf."""
import argparse
import os
import sys

from . import __version__
from .errors import ToolError

PROG = "quillstem-tools"


def _parser():
    ap = argparse.ArgumentParser(prog=PROG, description="Tokenize corpora to token files, train vocabularies, "
                                 "decode token files, export GGUF tokenizer metadata.")
    ap.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    enc = sub.add_parser("encode", help="tokenize a corpus into PREFIX.bin and PREFIX.idx",
                         description="Tokenize a corpus into PREFIX.bin (the ids) and PREFIX.idx (document offsets).")
    enc.add_argument("inputs", nargs="*", metavar="INPUT",
                     help="text, JSON Lines or Parquet files (.gz/.zst too), directories, or - for standard input")
    enc.add_argument("--vocab", required=True, metavar="PATH", help="JSON vocabulary ([token, log_p, id] entries)")
    enc.add_argument("--output", "-o", required=True, metavar="PREFIX", help="writes PREFIX.bin and PREFIX.idx")
    enc.add_argument("--split", choices=("file", "line", "blank"), default="file",
                     help="how plain text is cut into documents: a whole file, each line, or at empty lines "
                          "(default file)")
    enc.add_argument("--field", default="text", metavar="NAME", help="JSON Lines field or Parquet column (default text)")
    enc.add_argument("--eos", type=int, metavar="ID", help="an id appended after each document")
    enc.add_argument("--errors", choices=("fail", "skip", "replace"), default="fail",
                     help="invalid UTF-8: stop with its file and byte offset, skip the document, or replace it "
                          "with U+FFFD (default fail); skip also leaves out JSON Lines records that are not "
                          "JSON or hold no string in --field (and null Parquet values)")
    enc.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                     help="run on a Ray cluster (JSON Lines or Parquet input; no address: a local cluster)")
    enc.add_argument("--skip-unreadable", action="store_true",
                     help="list files and directories that cannot be read among the skipped instead of stopping")
    enc.add_argument("--quiet", "-q", action="store_true", help="no progress bar, file list or summary")
    from .reader import add_selection_arguments
    add_selection_arguments(enc)

    from . import train
    tr = sub.add_parser("train", help="train a unigram vocabulary",
                        description="Train a unigram vocabulary (a JSON array of [token, log_p, id] entries).")
    train.add_arguments(tr)

    dec = sub.add_parser("decode", help="token files back to text, one document after another",
                         description="Decode PREFIX.bin/PREFIX.idx back to text; each document is followed by a newline.")
    dec.add_argument("prefix", metavar="PREFIX")
    dec.add_argument("--vocab", required=True, metavar="PATH", help="the vocabulary the files were encoded with")
    dec.add_argument("--range", dest="doc_range", metavar="START:END", help="only these documents (Python slice)")
    dec.add_argument("--quiet", "-q", action="store_true", help="no progress bar")

    gg = sub.add_parser("export-gguf", help="the vocabulary's tokenizer metadata as a GGUF file",
                        description="Write the vocabulary's tokenizer metadata (tokens, scores, types, special ids) "
                                    "as a GGUF file without tensors.")
    gg.add_argument("vocab", metavar="VOCAB")
    gg.add_argument("out", metavar="OUT")
    return ap, tr, enc


def _say(msg):
    print(f"{PROG}: {msg}", file=sys.stderr, flush=True)


def main(argv=None):
    ap, train_parser, encode_parser = _parser()
    args = ap.parse_args(argv)
    if args.command == "encode":
        from .reader import check_selection
        check_selection(encode_parser, args, args.inputs)
    try:
        if args.command == "encode":
            selection = dict(include=args.include, exclude=args.exclude, files_from=args.files_from)
            if args.ray is not None:
                from .ray_job import encode_ray
                done = encode_ray(args.inputs, args.vocab, args.output, field=args.field, eos=args.eos,
                                  address=args.ray or None, quiet=args.quiet, skip_unreadable=args.skip_unreadable,
                                  **selection)
            else:
                from .encode import encode_corpus
                done = encode_corpus(args.inputs, args.vocab, args.output, split=args.split, field=args.field,
                                     eos=args.eos, errors=args.errors, quiet=args.quiet,
                                     skip_unreadable=args.skip_unreadable, verbose=args.verbose, **selection)
            if not args.quiet:
                print(done, file=sys.stderr, flush=True)
        elif args.command == "train":
            from . import train
            train.check_arguments(train_parser, args)
            done = train.run(args)
            train.log(done, args.quiet)
        elif args.command == "decode":
            from .decode import decode_documents
            decode_documents(args.prefix, args.vocab, args.doc_range, quiet=args.quiet)
        elif args.command == "export-gguf":
            from .gguf import export_gguf
            n = export_gguf(args.vocab, args.out)
            print(f"wrote {n:,} bytes to {args.out}", file=sys.stderr)
        return 0
    except ToolError as e:
        _say(e)
        return 1
    except KeyboardInterrupt as e:  # a run interrupted after its output was complete says so
        _say(e.args[0] if e.args and isinstance(e.args[0], str) else "interrupted; no output was left behind")
        return 130
    except BrokenPipeError:  # output piped into head and the like: stop quietly
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:  # anything the steps above did not word themselves
        _say(f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}")
        return 1
    except MemoryError:
        _say("out of memory")
        return 1
