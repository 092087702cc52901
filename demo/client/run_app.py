"""Demo client of the BrelliumCalc application: prints which version runs and exits."""

import json
import os
import sys

import brellium_app


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "version.json"), encoding="utf-8-sig") as f:
        version = json.load(f).get("version", "?")
    print("澈岚计算软件演示客户端 %s 已启动 (BrelliumCalc demo client %s, package %s)"
          % (version, version, brellium_app.core.describe()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
