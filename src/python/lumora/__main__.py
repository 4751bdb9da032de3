# python -m lumora: the command-line tool (lumora/cli.py).
import sys

from lumora.cli import main

sys.exit(main())
