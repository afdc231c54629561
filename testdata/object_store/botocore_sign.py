"""Signs requests with botocore's S3 SigV4 signer, for the signing comparison test.

Reads a JSON list of requests from standard input, each {"method", "url", "body_hex",
"access_key", "secret", "region"}, and prints a JSON list of {"authorization", "amz_date",
"content_sha256"} in the same order. The payload hash is sent as the x-amz-content-sha256
header, as the client under test does, so botocore signs the same three headers.
"""
import hashlib
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(spec):
    body = bytes.fromhex(spec["body_hex"])
    request = AWSRequest(
        method=spec["method"],
        url=spec["url"],
        data=body,
        headers={"x-amz-content-sha256": hashlib.sha256(body).hexdigest()},
    )
    credentials = Credentials(spec["access_key"], spec["secret"])
    S3SigV4Auth(credentials, "s3", spec["region"]).add_auth(request)
    return {
        "authorization": request.headers["Authorization"],
        "amz_date": request.headers["X-Amz-Date"],
        "content_sha256": request.headers["x-amz-content-sha256"],
    }


def main():
    specs = json.load(sys.stdin)
    json.dump([sign(s) for s in specs], sys.stdout)


if __name__ == "__main__":
    main()
