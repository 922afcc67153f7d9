"""The `quillstem-tools` command: encode, train, decode, export-gguf, export-hf."""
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
    enc.add_argument("--shard-size", metavar="SIZE",
                     help="write numbered shards PREFIX-00000... of about SIZE bytes of text each (e.g. 512MB, "
                          "1GiB, or bytes) and PREFIX.manifest.json")
    enc.add_argument("--format", dest="out_format", choices=("quillstem", "megatron", "parquet"),
                     help="write shards in this format and a manifest (without --format and --shard-size: "
                          "the single pair PREFIX.bin and PREFIX.idx)")
    enc.add_argument("--resume", action="store_true",
                     help="rerun the same job, writing only the shards an earlier run did not finish")
    enc.add_argument("--parquet-source", action="store_true",
                     help="with --format parquet: a `source` column naming each document's input file")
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
    dec.add_argument("--vocab-mismatch-ok", action="store_true",
                     help="decode even when the manifest records another vocabulary (with a warning)")

    gg = sub.add_parser("export-gguf", help="the vocabulary's tokenizer metadata as a GGUF file",
                        description="Write the vocabulary's tokenizer metadata (tokens, scores, types, special ids) "
                                    "as a GGUF file without tensors.")
    gg.add_argument("vocab", metavar="VOCAB")
    gg.add_argument("out", metavar="OUT")

    hf = sub.add_parser("export-hf", help="the vocabulary as a tokenizers/transformers tokenizer",
                        description="Write DIR/tokenizer.json (tokenizers.Tokenizer.from_file) and "
                                    "DIR/tokenizer_config.json (transformers.AutoTokenizer.from_pretrained(DIR)) "
                                    "with the vocabulary's tokens, scores, ids and special tokens.")
    hf.add_argument("vocab", metavar="VOCAB")
    hf.add_argument("out_dir", metavar="DIR")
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
            sharded = args.shard_size is not None or args.out_format is not None or args.resume \
                or args.parquet_source
            args.out_format = args.out_format or "quillstem"
            if sharded and args.ray is not None:
                if args.shard_size is not None:
                    raise ToolError("with --ray each input file is one shard: --shard-size does not apply")
                from .ray_shards import encode_ray_sharded
                done = encode_ray_sharded(args.inputs, args.vocab, args.output, fmt=args.out_format,
                                          resume=args.resume, parquet_source=args.parquet_source, split=args.split,
                                          field=args.field, eos=args.eos, errors=args.errors,
                                          address=args.ray or None, quiet=args.quiet,
                                          skip_unreadable=args.skip_unreadable, **selection)
            elif sharded:
                from .manifest import parse_size
                from .shards import encode_sharded
                done = encode_sharded(args.inputs, args.vocab, args.output,
                                      shard_size=parse_size(args.shard_size) if args.shard_size else None,
                                      fmt=args.out_format, resume=args.resume, parquet_source=args.parquet_source,
                                      split=args.split, field=args.field, eos=args.eos, errors=args.errors,
                                      quiet=args.quiet, skip_unreadable=args.skip_unreadable,
                                      verbose=args.verbose, **selection)
            elif args.ray is not None:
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
            decode_documents(args.prefix, args.vocab, args.doc_range, quiet=args.quiet,
                             vocab_mismatch_ok=args.vocab_mismatch_ok)
        elif args.command == "export-gguf":
            from .gguf import export_gguf
            n = export_gguf(args.vocab, args.out)
            print(f"wrote {n:,} bytes to {args.out}", file=sys.stderr)
        elif args.command == "export-hf":
            from .hf import export_hf
            n = export_hf(args.vocab, args.out_dir)
            print(f"wrote {args.out_dir}/tokenizer.json and tokenizer_config.json ({n:,} tokens)", file=sys.stderr)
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
