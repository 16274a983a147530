"""``python3 -m sinusfit``: the sinusfit command."""

from sinusfit.cli import main

if __name__ == "__main__":
    main()
