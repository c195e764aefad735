"""fake_maker.py with the workspace upload of the end-to-end run: the same service, commands and
port, plus

    POST /api/v1/leafgate/workflows/<id>/universal-agent/upload-path   the multipart upload, kept and
                                                                      answered with the set answer
    POST /__upload_answer   {"data": value} sets that answer ("path" gets "/<file name>" appended)
    GET  /__uploads         {"<file name>": hex of the bytes}

The workflow lookup is scripted with the "route" command like every other answer.
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_maker  # noqa: E402
from fake_maker_http import multipart_file  # noqa: E402

UPLOADS = {}
ANSWER = {"data": {}}


@fake_maker.route("POST", r"/api/v1/leafgate/workflows/[A-Za-z0-9_-]+/universal-agent/upload-path")
def _upload(path, query, headers, body):
    name, content = multipart_file(headers.get("content-type", ""), body)
    if name is None:
        return 400, {"content-type": "application/json"}, b'{"success":false}'
    UPLOADS[name] = content.hex()
    data = dict(ANSWER["data"])
    data["path"] = data.get("path", "downloads") + "/" + name
    return 200, {"content-type": "application/json"}, fake_maker.json.dumps({"success": True, "data": data}).encode()


@fake_maker.route("POST", r"/__upload_answer")
def _upload_answer(path, query, headers, body):
    ANSWER.update(fake_maker.json.loads(body))
    return 200, {"content-type": "application/json"}, b"{}"


@fake_maker.route("GET", r"/__uploads")
def _uploads(path, query, headers, body):
    return 200, {"content-type": "application/json"}, fake_maker.json.dumps(UPLOADS).encode()


if __name__ == "__main__":
    asyncio.run(fake_maker.main())
