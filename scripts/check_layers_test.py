#!/usr/bin/env python3
"""Self-test of check_layers.py: tiny fake trees written to a temporary
directory, each with the problems the check must report (and nothing else).

usage: scripts/check_layers_test.py
"""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# name, {path: text}, the problem lines expected (in the order printed)
CASES = [
    (
        "a clean tree",
        {
            "base/log.h": "#pragma once\nvoid log_print(int level);\n",
            "base/log.cpp": '#include "base/log.h"\n\nvoid log_print(int level)\n{\n}\n',
            "rtsp/client.h": '#pragma once\n#include "base/log.h"\nclass Client {\npublic:\n    void run();\n};\n',
            "rtsp/client.cpp": '#include "rtsp/client.h"\n\nvoid Client::run()\n{\n    log_print(1);\n}\n',
            "pusher/agent.cpp": '#include "rtsp/client.h"\n#include "relay/proxy.h"\n\nint main()\n{\n}\n',
            "relay/proxy.h": '#pragma once\n#include "rtsp/client.h"\n',
        },
        [],
    ),
    (
        "a circle across two folders of one level",
        {
            "relay/proxy.h": '#pragma once\n#include "capture/grab.h"\nvoid proxy_start();\n',
            "relay/proxy.cpp": '#include "relay/proxy.h"\n\nvoid proxy_start()\n{\n}\n',
            "capture/grab.h": "#pragma once\nvoid grab();\n",
            "capture/grab.cpp": '#include "capture/grab.h"\n#include "relay/proxy.h"\n\nvoid grab()\n{\n    proxy_start();\n}\n',
        },
        ["circle: capture/grab.h ~ capture/grab.cpp -> relay/proxy.h -> capture/grab.h"],
    ),
    (
        "a .cpp whose header has another name (after a first include of another folder)",
        {
            "pusher/media_source.h": "#pragma once\n#include <memory>\nclass MediaSource {};\n"
                                     "std::unique_ptr<MediaSource> make_media_source(const char* src);\n",
            "pusher/source_factory.cpp": '#include "base/log.h"\n#include "pusher/media_source.h"\n'
                                         '#include "pusher/source_file.h"\n\n'
                                         "std::unique_ptr<MediaSource> make_media_source(const char* src)\n{\n"
                                         "    return make_file_source(src);\n}\n",
            "pusher/source_file.h": '#pragma once\n#include "pusher/media_source.h"\n'
                                    "std::unique_ptr<MediaSource> make_file_source(const char* src);\n",
            "base/log.h": "#pragma once\n",
        },
        ["circle: pusher/media_source.h ~ pusher/source_factory.cpp -> pusher/source_file.h -> pusher/media_source.h"],
    ),
    (
        "a function of an anonymous namespace implements no header",
        {
            "pusher/media_source.h": "#pragma once\nvoid make_media_source(const char* src);\n",
            "pusher/other.h": '#pragma once\n#include "pusher/media_source.h"\nvoid other();\n',
            "pusher/other.cpp": '#include "pusher/other.h"\n',
            "pusher/tool.cpp": '#include "pusher/media_source.h"\n#include "pusher/other.h"\n\nnamespace {\n\n'
                               "void make_media_source(const char* src)\n{\n}\n\n} // namespace\n",
        },
        [],
    ),
    (
        "an upward include",
        {
            "rtsp/client.cpp": '#include "pusher/rspua.h"\n',
            "pusher/rspua.h": "#pragma once\nstruct RSPUA {\n    int x;\n};\n",
        },
        ["rtsp/client.cpp: includes pusher/rspua.h, a higher layer (pusher above rtsp)"],
    ),
    (
        "pusher sits above relay",
        {
            "pusher/agent.h": '#pragma once\n#include "relay/proxy.h"\n',
            "relay/proxy.h": '#pragma once\n#include "pusher/config.h"\n',
            "pusher/config.h": "#pragma once\n",
        },
        ["relay/proxy.h: includes pusher/config.h, a higher layer (pusher above relay)"],
    ),
    (
        "a lower layer naming a class of a higher one without including it",
        {
            "rtsp/client.h": "#pragma once\nstruct RSPUA;\nclass Local;\nvoid client_for(RSPUA* agent);\n",
            "rtsp/local.h": "#pragma once\nclass Local {\n};\n",
            "pusher/rspua.h": "#pragma once\nstruct RSPUA {\n    int x;\n};\n",
        },
        ["rtsp/client.h: names RSPUA, which only a higher layer defines"],
    ),
    (
        "a circle inside one folder through a header and its own .cpp",
        {
            "rtsp/a.h": "#pragma once\nvoid a();\n",
            "rtsp/a.cpp": '#include "rtsp/a.h"\n#include "rtsp/b.h"\n\nvoid a()\n{\n}\n',
            "rtsp/b.h": '#pragma once\n#include "rtsp/a.h"\n',
        },
        ["circle: rtsp/a.h ~ rtsp/a.cpp -> rtsp/b.h -> rtsp/a.h"],
    ),
    (
        "a private header is part of its module when one .cpp implements both",
        {
            "rtp/depack.h": "#pragma once\nstruct Head {\n    int n;\n};\nbool depack(Head& h);\nbool rx_check(int n);\n",
            "rtp/depack_internal.h": '#pragma once\n#include "rtp/depack.h"\nnamespace dp {\n'
                                     "bool reserve(Head& d, int need);\n}\n",
            "rtp/depack_h264.cpp": '#include "rtp/depack.h"\n#include "rtp/depack_internal.h"\n\n'
                                   "bool depack(Head& h)\n{\n    return dp::reserve(h, 1);\n}\n",
            "rtp/rx.cpp": '#include "rtp/depack.h"\n#include "rtp/depack_internal.h"\n\nnamespace dp {\n\n'
                          "bool reserve(Head& d, int need)\n{\n    return need > d.n;\n}\n\n} // namespace dp\n\n"
                          "bool rx_check(int n)\n{\n    return n > 0;\n}\n",
        },
        [],
    ),
]


def problems_of(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        lines = []
        count = check_layers.check(root, out=lines.append)
    assert lines[-1].endswith(f"{count} problems"), lines
    return lines[:-1]


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, tree, expected in CASES:
            with self.subTest(name):
                self.assertEqual(problems_of(tree), expected)

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "base"))
            with open(os.path.join(root, "base", "x.h"), "w", encoding="utf-8") as f:
                f.write('#include "app/main.h"\n')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
                os.remove(os.path.join(root, "base", "x.h"))
                self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
