"""Runs one window case, or lists the cases for the build."""

import argparse
import os
import sys

# Each case registers itself as its module loads; the build lists them in
# that order.
from . import shell_cases  # noqa: F401
from . import page_cases  # noqa: F401
from . import descriptor_cases  # noqa: F401
from .environment import CASES, Env


def main():
    if sys.argv[1:] == ["--list"]:
        # The build registers one test per case from this list.
        print(";".join(CASES))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, help="build/tests, with the stand-in frpc")
    parser.add_argument("--app", required=True, help="the shipped build of oxlet")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    env = Env(os.path.abspath(args.bin_dir), os.path.abspath(args.app))
    try:
        CASES[args.case](env)
    except Exception as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        if getattr(env, "driver_log", None):
            env.driver_log.flush()
            with open(os.path.join(env.tmp, "driver.log"), errors="replace") as f:
                print("driver log:\n" + f.read()[-4000:], file=sys.stderr)
        raise
    finally:
        env.close()
    print(f"PASS {args.case}")


if __name__ == "__main__":
    main()
