"""``python3 -m kavro info --net ADDRESS`` (or ``--com PORT``, ``--pcie N``): a card's
identity and link state."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import KavroError, LibraryNotFound, open_com, open_net, open_pcie


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m kavro",
                                     description="KAVRO cards from Python.")
    sub = parser.add_subparsers(dest="command", required=True)
    info = sub.add_parser("info", help="the card's type, channels, firmware and link state")
    where = info.add_mutually_exclusive_group(required=True)
    where.add_argument("--net", metavar="ADDRESS[:PORT]", help="a network card")
    where.add_argument("--com", metavar="PORT", help="a card on a serial port")
    where.add_argument("--pcie", metavar="N", type=int, help="PCIe card N")
    info.add_argument("--library", metavar="FILE", help="the board library to load")
    args = parser.parse_args(argv)

    try:
        if args.net:
            card = open_net(args.net, library=args.library)
        elif args.com:
            card = open_com(args.com, library=args.library)
        else:
            card = open_pcie(args.pcie, library=args.library)
    except (KavroError, LibraryNotFound) as e:
        print("kavro: %s" % e, file=sys.stderr)
        return 3
    with card:
        try:
            i = card.info
            print("library %s" % card.library_path)
            print("card type %d %s" % (i.type, i.name or "(unknown)"))
            print("inputs %d outputs %d" % (i.inputs, i.outputs))
            print("firmware %d" % i.firmware)
            print("link %s" % ("up" if card.connected else "down"))
            print("frame %d" % card.frame)
        except KavroError as e:
            print("kavro: %s" % e, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
